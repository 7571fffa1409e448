// The exit statuses of qvt-engine, one table for the commands, --help and the README.
#pragma once

namespace qvt::tools {

enum ExitStatus : int {
  kDone = 0,           // the run ended in order; a replay read its whole file and sent every export
  kCannotCapture = 1,  // the run cannot capture, or the capture file cannot be read to its end
  kUsage = 2,          // unusable command line or home folder
  kHomeInUse = 3,      // another process runs on the home folder
  kExportsFailed = 4,  // a replay read its whole file, but lost packets or some export packets were not sent
};

inline constexpr const char* kExitStatusTable =
    "Exit status:\n"
    "  0  done: the run stopped in order; a replay read its whole file and sent every export\n"
    "  1  cannot capture (settings, interface) or cannot read the capture file to its end\n"
    "  2  usage error, or a home folder that is missing or not a folder\n"
    "  3  the home folder is in use by another process (its lock file QVT.lock)\n"
    "  4  a replay read its whole file, but lost packets or some export packets were not sent\n"
    "Signals: SIGINT, SIGTERM and SIGHUP stop a run in order: the last flows are exported.\n"
    "  SIGUSR1 prints one line of the run's counters on standard error; the run goes on.\n";

}  // namespace qvt::tools
