// `qvt-engine run HOME`: the exporter on the interface of HOME's settings, until SIGINT or SIGTERM.
#pragma once

#include <string>

namespace qvt::tools {

// The command's exit status: 0 after an orderly stop, 1 when the run cannot capture, 2 when
// HOME is not a folder.
int runHome(const std::string& homeArgument);

}  // namespace qvt::tools
