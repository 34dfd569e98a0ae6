/* A stand-in for the system's schtasks.exe in the installer check
 * (scripts/win-installer-check compiles it and puts it where Windows keeps
 * the real one, since the installer runs it by its full path). It keeps one
 * task in the directory named by QEL_FAKE_TASKS:
 *   action  the /TR text of /Create: the task exists while this file does
 *   pid     the process id of the task's current run
 *   output  where a run's standard output and error go
 *   log     one line per call: its arguments joined by spaces, " -> ", the
 *           exit status
 * /Query /V /FO CSV /NH prints the task's line as the real tool does (a blank
 * line, then quoted fields: 4 the status, 7 the last result, 267009 while a
 * run goes on, 9 the action) and exits 0, or exits 1 when there is no task;
 * with QEL_FAKE_TASKS_GERMAN set, the status is in German and a quote inside
 * the action stays single, as other systems print it. /Run starts the action
 * without a console, as the Task Scheduler does; /End ends a live run and
 * waits until its process is gone, and exits 0 for any task that exists,
 * running or not (nothing documents a failure for a task that is not
 * running); /Delete removes the task, leaving a run going on. The task's name
 * is not checked here: the log shows what was asked. */
#include <windows.h>

#include <stdio.h>
#include <wchar.h>

static wchar_t dir[MAX_PATH];

static void path(wchar_t *out, const wchar_t *name) { swprintf(out, MAX_PATH, L"%ls\\%ls", dir, name); }

static int readText(const wchar_t *name, wchar_t *out, size_t size) {
  wchar_t p[MAX_PATH];
  path(p, name);
  FILE *f = _wfopen(p, L"rb");
  if (f == NULL) return 0;
  size_t n = fread(out, sizeof(wchar_t), size - 1, f);
  fclose(f);
  out[n] = 0;
  return 1;
}

static void writeText(const wchar_t *name, const wchar_t *text) {
  wchar_t p[MAX_PATH];
  path(p, name);
  FILE *f = _wfopen(p, L"wb");
  if (f == NULL) return;
  fwrite(text, sizeof(wchar_t), wcslen(text), f);
  fclose(f);
}

static int exists(const wchar_t *name) {
  wchar_t p[MAX_PATH];
  path(p, name);
  return GetFileAttributesW(p) != INVALID_FILE_ATTRIBUTES;
}

/* The live run's process, or NULL. */
static HANDLE liveRun(void) {
  wchar_t text[32];
  if (!readText(L"pid", text, 32)) return NULL;
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               (DWORD)wcstoul(text, NULL, 10));
  if (process == NULL) return NULL;
  DWORD code = 0;
  if (GetExitCodeProcess(process, &code) && code == STILL_ACTIVE) return process;
  CloseHandle(process);
  return NULL;
}

static int endRun(void) {
  if (!exists(L"action")) return 1;
  HANDLE process = liveRun();
  wchar_t p[MAX_PATH];
  path(p, L"pid");
  DeleteFileW(p);
  if (process != NULL) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
  }
  return 0;
}

static int query(void) {
  wchar_t action[4096];
  if (!readText(L"action", action, 4096)) {
    fprintf(stderr, "ERROR: The system cannot find the file specified.\r\n");
    return 1;
  }
  const int german = GetEnvironmentVariableW(L"QEL_FAKE_TASKS_GERMAN", NULL, 0) > 0;
  HANDLE process = liveRun();
  const int running = process != NULL;
  if (process != NULL) CloseHandle(process);
  /* The action as a CSV field. */
  wchar_t field[8192];
  size_t n = 0;
  for (const wchar_t *c = action; *c != 0 && n + 2 < 8192; ++c) {
    if (*c == L'"' && !german) field[n++] = L'"';
    field[n++] = *c;
  }
  field[n] = 0;
  const wchar_t *status = running ? (german ? L"Wird ausgef\u00fchrt" : L"Running") : (german ? L"Bereit" : L"Ready");
  wchar_t line[16384];
  swprintf(line, 16384,
           L"\r\n\"QELHOST\",\"\\Qel Host Agent\",\"N/A\",\"%ls\",\"Interactive only\",\"18/12/2026 03:00:00\","
           L"\"%ls\",\"QELHOST\\user\",\"%ls\",\"N/A\",\"N/A\",\"Enabled\",\"Disabled\",\"\",\"user\","
           L"\"Disabled\",\"Disabled\",\"Scheduling data is not available in this format.\",\"At logon time\","
           L"\"N/A\",\"N/A\",\"N/A\",\"N/A\",\"N/A\",\"N/A\",\"N/A\",\"N/A\",\"N/A\"\r\n",
           status, running ? L"267009" : L"0", field);
  char bytes[32768];
  const int size = WideCharToMultiByte(CP_UTF8, 0, line, -1, bytes, sizeof bytes, NULL, NULL);
  if (size > 1) fwrite(bytes, 1, (size_t)size - 1, stdout);
  return 0;
}

static int startRun(void) {
  wchar_t action[4096];
  if (!readText(L"action", action, 4096)) return 1;
  wchar_t p[MAX_PATH];
  path(p, L"output");
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
  HANDLE out = CreateFileW(p, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, NULL);
  if (out == INVALID_HANDLE_VALUE) return 1;
  STARTUPINFOW si = {0};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = out;
  si.hStdError = out;
  PROCESS_INFORMATION pi;
  BOOL started = CreateProcessW(NULL, action, NULL, NULL, TRUE, CREATE_NO_WINDOW, NULL, NULL, &si, &pi);
  CloseHandle(out);
  if (!started) return 1;
  wchar_t text[32];
  swprintf(text, 32, L"%lu", (unsigned long)pi.dwProcessId);
  writeText(L"pid", text);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return 0;
}

int main(void) {
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  DWORD n = GetEnvironmentVariableW(L"QEL_FAKE_TASKS", dir, MAX_PATH);
  if (argv == NULL || argc < 2 || n == 0 || n >= MAX_PATH) return 8;
  int status = 1;
  wchar_t p[MAX_PATH];
  if (wcscmp(argv[1], L"/Create") == 0) {
    for (int i = 2; i + 1 < argc; ++i) {
      if (wcscmp(argv[i], L"/TR") == 0) {
        writeText(L"action", argv[i + 1]);
        status = 0;
      }
    }
  } else if (wcscmp(argv[1], L"/Query") == 0) {
    status = query();
  } else if (wcscmp(argv[1], L"/Delete") == 0) {
    path(p, L"action");
    status = DeleteFileW(p) ? 0 : 1;
  } else if (wcscmp(argv[1], L"/Run") == 0) {
    status = startRun();
  } else if (wcscmp(argv[1], L"/End") == 0) {
    status = endRun();
  }
  path(p, L"log");
  FILE *log = _wfopen(p, L"ab");
  if (log != NULL) {
    for (int i = 1; i < argc; ++i) {
      char arg[1024];
      WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, arg, sizeof arg, NULL, NULL);
      fprintf(log, "%s%s", i > 1 ? " " : "", arg);
    }
    fprintf(log, " -> %d\n", status);
    fclose(log);
  }
  return status;
}
