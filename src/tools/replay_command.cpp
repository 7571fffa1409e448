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
#include "replay_end.hpp"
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
  // With one to five digits and nothing else, std::stoul below can neither throw nor accept a sign
  // or a space. "70000" passes here and is refused by the range check.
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
    // mkdtemp replaces the X's in the string itself, so afterwards `pattern` holds the real name.
    // On failure path_ stays empty, which the caller tests and the destructor takes as nothing to
    // remove.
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
  // A copy would remove the same folder while the other object still names it.
  TemporaryHome(const TemporaryHome&) = delete;
  TemporaryHome& operator=(const TemporaryHome&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
  return reportReplayEnd(result, options.captureFile, stoppedBySignal, stdout, stderr);
}

}  // namespace qvt::tools
