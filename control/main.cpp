// vuvivi-dacq: the data-acquisition front end. Configured only through the
// NetVars of its runtime folder; the command line takes --help and --version.
#include <cstdio>
#include <cstring>

#include "control/control.h"

// Handles the command line and then hands the process over to the acquisition system. Just the
// first argument is examined: the help and version forms print to standard output and return 0,
// while an unknown one is reported on standard error and returns 2. These paths return before
// dacqMain runs, so they leave the NetVar store and the instance lock untouched.
int main(int argc, char** argv) {
  if (argc > 1) {
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
      printf("usage: vuvivi-dacq [--help | --version]\n"
             "The data-acquisition front end of the VUV-IVI-8/16 boards. It is configured through the\n"
             "NetVars of its runtime folder (dacq-exec set ...) and driven by dacq-exec; it prints its\n"
             "messages on standard output, errors on standard error.\n"
             "Environment:\n"
             "  VUVIVI_RUNTIME_DIR  the runtime folder (default /dev/shm/vuvivi-<uid>); one system per folder\n"
             "  RUZURAR_SIM         the simulated boards, e.g. devices=2;trace=64 (without it no board is found)\n"
             "SIGINT and SIGTERM stop a Going run, then end the system (exit status 16).\n"
             "Exit status: 16 terminated, 1 cannot start, 2 bad arguments.\n");
      return 0;
    }
    if (strcmp(argv[1], "--version") == 0) {
      printf("vuvivi-dacq %s.%s\n", MAJOR_RELEASE, RELEASE_TAG);
      return 0;
    }
    fprintf(stderr, "vuvivi-dacq: unknown argument %s (try --help)\n", argv[1]);
    return 2;
  }
  // Declared noreturn, so main needs no return statement after it.
  dacqMain();
}
