// `qvt-engine replay FILE [--home HOME] [--collector IP:PORT]`: the exporter fed from a capture
// file, on the packets' own time, as fast as the file can be read.
#pragma once

#include <string>

namespace qvt::tools {

struct ReplayOptions {
  std::string captureFile;
  // Its settings and log are used; empty: the defaults, with the collector below.
  std::string home;
  std::string collector = "127.0.0.1:9996";
};

// The command's exit status: 0 when the whole file was read and exported, 1 when the file could
// not be read to its end (what was read before is exported) or the run could not start, 2 for
// unusable options.
int replayCaptureFile(const ReplayOptions& options);

}  // namespace qvt::tools
