// `qvt-engine run HOME`: the exporter on the interface of HOME's settings, until SIGINT, SIGTERM
// or SIGHUP.
#pragma once

#include <string>

namespace qvt::tools {

// The command's exit status (exit_status.hpp): done after an orderly stop, cannot capture with
// the reason on standard error, usage when HOME is not a folder, home in use when another
// process runs on HOME.
int runHome(const std::string& homeArgument);

}  // namespace qvt::tools
