// `qvt-engine replay FILE [--home HOME] [--collector IP:PORT]`: the exporter fed from a capture
// file, on the packets' own time, as fast as the file can be read.
#pragma once

#include <optional>
#include <string>

namespace qvt::tools {

inline constexpr const char* kDefaultCollector = "127.0.0.1:9996";

struct ReplayOptions {
  std::string captureFile;
  // Its settings and log are used; empty: the defaults and no log.
  std::string home;
  // In place of the home's collector; without a home, kDefaultCollector when not given.
  std::optional<std::string> collector;
};

// The command's exit status (exit_status.hpp). Standard output gets one end line with what was
// read and exported; standard error every WARNING, ERROR and EXCEPTION record of the run.
int replayCaptureFile(const ReplayOptions& options);

}  // namespace qvt::tools
