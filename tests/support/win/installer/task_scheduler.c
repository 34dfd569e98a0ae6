/* A stand-in for the system's schtasks.exe in the installer check
 * (scripts/win-installer-check compiles it and puts it where Windows keeps
 * the real one, since the installer runs it by its full path). It keeps one
 * task in the directory named by QEL_FAKE_TASKS:
 *   action  the /TR text of /Create: the task exists while this file does
 *   pid     the process id of the task's current run
 *   output  where a run's standard output and error go
 *   log     one line per call: its arguments joined by spaces, " -> ", the
 *           exit status
 * /Query exits 0 when the task exists; /Run starts the action without a
 * console, as the Task Scheduler does; /End ends a live run and waits until
 * its process is gone (exit 0), or exits 1 when none runs, as the real tool
 * fails on a task that is not running. The task's name is not checked here:
 * the log shows what was asked. */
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

static int endRun(void) {
  wchar_t text[32];
  if (!readText(L"pid", text, 32)) return 1;
  wchar_t p[MAX_PATH];
  path(p, L"pid");
  DeleteFileW(p);
  HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               (DWORD)wcstoul(text, NULL, 10));
  if (process == NULL) return 1;
  DWORD code = 0;
  int live = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
  if (live) {
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 10000);
  }
  CloseHandle(process);
  return live ? 0 : 1;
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
    path(p, L"action");
    status = GetFileAttributesW(p) == INVALID_FILE_ATTRIBUTES ? 1 : 0;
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
