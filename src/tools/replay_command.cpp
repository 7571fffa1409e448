#include "replay_command.hpp"

#include <arpa/inet.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "entry/engine.hpp"
#include "exit_status.hpp"
#include "home_checks.hpp"
#include "stop_signals.hpp"

namespace qvt::tools {
namespace {

// "IPv4:PORT", a dotted address and a port from 1 to 65535.
std::optional<Engine::Collector> parseCollector(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string address = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  in_addr parsed{};
  if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) return std::nullopt;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long number = std::stoul(port);
  if (number < 1 || number > 65535) return std::nullopt;
  return Engine::Collector{address, static_cast<std::int32_t>(number)};
}

// Without --home the run gets a folder of its own, with no settings file: the defaults, and the
// collector given to the engine. It is removed when the command ends.
class TemporaryHome {
 public:
  TemporaryHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qvt-replay-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    std::error_code ignored;
    std::filesystem::create_directories(path_ / "conf/sensor", ignored);
    std::filesystem::create_directories(path_ / "logs", ignored);
    // An empty settings file: every setting keeps its default.
    std::ofstream settings(path_ / "conf/sensor/Conf.properties", std::ios::binary);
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

void printEndLine(const Engine::ReplayReport& result, const std::string& file) {
  const ExportTotals& exported = result.exported;
  std::printf(
      "qvt-engine: %s: %llu packets read, %llu flows exported, %llu export datagrams sent, %llu failed, %llu "
      "cycles, %llu packets lost\n",
      file.c_str(), static_cast<unsigned long long>(result.packetsRead),
      static_cast<unsigned long long>(exported.flowsExported), static_cast<unsigned long long>(exported.datagramsSent),
      static_cast<unsigned long long>(exported.datagramsFailed), static_cast<unsigned long long>(exported.cycles),
      static_cast<unsigned long long>(result.packetsLost));
  std::fflush(stdout);
}

int report(const Engine::ReplayReport& result, const std::string& file, bool stoppedBySignal) {
  printEndLine(result, file);
  switch (result.outcome) {
    case ReplayOutcome::ReadToEnd:
      if (result.exported.datagramsFailed == 0 && result.packetsLost == 0) return kDone;
      if (result.exported.datagramsFailed > 0) {
        std::fprintf(stderr, "qvt-engine: %llu export datagrams of the replay of %s were not sent\n",
                     static_cast<unsigned long long>(result.exported.datagramsFailed), file.c_str());
      }
      if (result.packetsLost > 0) {
        std::fprintf(stderr, "qvt-engine: %llu packets of %s were read and not exported\n",
                     static_cast<unsigned long long>(result.packetsLost), file.c_str());
      }
      return kExportsFailed;
    case ReplayOutcome::Unreadable:
      std::fprintf(stderr, "qvt-engine: cannot read the capture file %s: %s\n", file.c_str(), result.errorText.c_str());
      return kCannotCapture;
    case ReplayOutcome::CutShort:
      std::fprintf(stderr,
                   "qvt-engine: the capture file %s could not be read to its end (%s); the packets before were "
                   "exported\n",
                   file.c_str(), result.errorText.c_str());
      return kCannotCapture;
    case ReplayOutcome::Stopped:
      std::fprintf(stderr, "qvt-engine: %s before the end of %s; the packets read were exported\n",
                   stoppedBySignal ? "stopped by a signal" : "stopped", file.c_str());
      return kCannotCapture;
    case ReplayOutcome::NotRun:
      break;
  }
  std::fprintf(stderr, "qvt-engine: the replay of %s did not run\n", file.c_str());
  return kCannotCapture;
}

}  // namespace

int replayCaptureFile(const ReplayOptions& options) {
  std::optional<Engine::Collector> collector;
  if (options.collector || options.home.empty()) {
    const std::string text = options.collector.value_or(kDefaultCollector);
    collector = parseCollector(text);
    if (!collector) {
      std::fprintf(stderr,
                   "qvt-engine: --collector wants a dotted IPv4 address and a port, as 127.0.0.1:9996, not %s\n",
                   text.c_str());
      return kUsage;
    }
  }

  std::optional<TemporaryHome> temporary;
  std::filesystem::path home;
  if (options.home.empty()) {
    temporary.emplace();
    if (temporary->path().empty()) {
      std::fprintf(stderr, "qvt-engine: cannot make a temporary home folder\n");
      return kCannotCapture;
    }
    home = temporary->path();
  } else {
    home = options.home;
    if (!usableHomeFolder(home)) return kUsage;
    warnWithoutLogFolder(home);
  }

  // A process-wide engine like the library's: it is never destroyed.
  Engine& engine = *new Engine();
  // Problems are shown as they happen, whether or not a log is kept.
  engine.logger.problemsToStandardError.store(true);
  Engine::ReplayReport result;
  bool stoppedBySignal = false;
  {
    const StopSignals signals(engine);
    result = engine.replay(engineArgument(home), options.captureFile, collector);
    stoppedBySignal = signals.received();
  }
  engine.logger.flushLogQueue();
  if (engine.lastStartRefusal() != Engine::StartRefusal::None) return refusedStart(engine, home);
  if (result.outcome == ReplayOutcome::NotRun && !options.home.empty()) {
    std::fprintf(stderr, "qvt-engine: see %s\n", (home / "logs/QVTLog.log").c_str());
  }
  return report(result, options.captureFile, stoppedBySignal);
}

}  // namespace qvt::tools
