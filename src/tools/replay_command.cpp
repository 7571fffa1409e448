#include "replay_command.hpp"

#include <arpa/inet.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "entry/engine.hpp"
#include "stop_signals.hpp"

namespace qvt::tools {
namespace {

struct Collector {
  std::string address;
  std::string port;
};

// "IPv4:PORT", a dotted address and a port from 1 to 65535.
std::optional<Collector> parseCollector(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  Collector collector{text.substr(0, colon), text.substr(colon + 1)};
  in_addr address{};
  if (inet_pton(AF_INET, collector.address.c_str(), &address) != 1) return std::nullopt;
  if (collector.port.empty() || collector.port.size() > 5 ||
      collector.port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long port = std::stoul(collector.port);
  if (port < 1 || port > 65535) return std::nullopt;
  return collector;
}

// Without --home the run gets a folder of its own, with settings that name only the collector;
// it is removed when the command ends, after its warnings and errors were shown.
class TemporaryHome {
 public:
  explicit TemporaryHome(const Collector& collector) {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvt-replay-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    std::error_code ignored;
    std::filesystem::create_directories(path_ / "conf/sensor", ignored);
    std::filesystem::create_directories(path_ / "logs", ignored);
    std::ofstream settings(path_ / "conf/sensor/Conf.properties", std::ios::binary);
    settings << "KRT_IP=" << collector.address << "\nLISTENER_PORT=" << collector.port << "\n";
  }
  ~TemporaryHome() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The records of level WARNING and above, which would go with the temporary home.
void showProblems(const std::filesystem::path& log) {
  std::ifstream in(log, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    for (const char* level : {"| WARNING ", "| ERROR ", "| EXCEPTION "}) {
      if (line.find(level) != std::string::npos) {
        std::fprintf(stderr, "%s\n", line.c_str());
        break;
      }
    }
  }
}

int report(const Engine::ReplayReport& result, const std::string& file, const std::string& logHint,
           bool stoppedBySignal) {
  const auto packets = static_cast<unsigned long long>(result.packetsRead);
  switch (result.outcome) {
    case ReplayOutcome::ReadToEnd:
      std::printf("qvt-engine: %llu packets replayed from %s\n", packets, file.c_str());
      return 0;
    case ReplayOutcome::Unreadable:
      std::fprintf(stderr, "qvt-engine: cannot read the capture file %s: %s\n", file.c_str(), result.errorText.c_str());
      return 1;
    case ReplayOutcome::CutShort:
      std::fprintf(stderr,
                   "qvt-engine: the capture file %s could not be read to its end (%s); the %llu packets before "
                   "were exported\n",
                   file.c_str(), result.errorText.c_str(), packets);
      return 1;
    case ReplayOutcome::Stopped:
      std::fprintf(stderr, "qvt-engine: %s after %llu packets of %s; those were exported\n",
                   stoppedBySignal ? "stopped by a signal" : "stopped", packets, file.c_str());
      return 1;
    case ReplayOutcome::NotRun:
      break;
  }
  std::fprintf(stderr, "qvt-engine: the replay of %s did not run%s\n", file.c_str(), logHint.c_str());
  return 1;
}

}  // namespace

int replayCaptureFile(const ReplayOptions& options) {
  std::optional<TemporaryHome> temporary;
  std::filesystem::path home;
  if (options.home.empty()) {
    const std::optional<Collector> collector = parseCollector(options.collector);
    if (!collector) {
      std::fprintf(stderr,
                   "qvt-engine: --collector wants a dotted IPv4 address and a port, as 127.0.0.1:9996, not %s\n",
                   options.collector.c_str());
      return 2;
    }
    temporary.emplace(*collector);
    if (temporary->path().empty()) {
      std::fprintf(stderr, "qvt-engine: cannot make a temporary home folder\n");
      return 1;
    }
    home = temporary->path();
  } else {
    home = options.home;
    std::error_code error;
    if (!std::filesystem::is_directory(home, error)) {
      const bool present = std::filesystem::exists(home, error);
      std::fprintf(stderr, present ? "qvt-engine: not a folder: %s\n" : "qvt-engine: no such home folder: %s\n",
                   options.home.c_str());
      return 2;
    }
    if (!std::filesystem::is_directory(home / "logs", error)) {
      std::fprintf(stderr, "qvt-engine: %s does not exist, the run keeps no log\n", (home / "logs").c_str());
    }
  }

  // A process-wide engine like the library's: it is never destroyed.
  Engine& engine = *new Engine();
  Engine::ReplayReport result;
  bool stoppedBySignal = false;
  {
    const StopSignals signals(engine);
    std::string argument = home.string();
    if (argument.back() != '/') argument += '/';
    result = engine.replay(argument + "0", options.captureFile);
    stoppedBySignal = signals.received();
  }

  const std::filesystem::path log = home / "logs/QVTLog.log";
  engine.logger.flushLogQueue();
  if (temporary) showProblems(log);
  const std::string logHint = temporary ? "" : "; see " + log.string();
  return report(result, options.captureFile, logHint, stoppedBySignal);
}

}  // namespace qvt::tools
