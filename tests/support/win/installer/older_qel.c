/* The qel.exe of an older release in the installer check: "version" prints
 * "qel 0.9.0"; "agent run" says so and then runs until it is ended, holding
 * its own file as a running program does on Windows. */
#include <windows.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc == 2 && strcmp(argv[1], "version") == 0) {
    puts("qel 0.9.0");
    return 0;
  }
  if (argc == 3 && strcmp(argv[1], "agent") == 0 && strcmp(argv[2], "run") == 0) {
    puts("qel 0.9.0 agent run");
    fflush(stdout);
    for (;;) Sleep(INFINITE);
  }
  return 1;
}
