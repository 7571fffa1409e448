#include "run_command.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "entry/engine.hpp"
#include "stop_signals.hpp"

namespace qvt::tools {

int runHome(const std::string& homeArgument) {
  const std::filesystem::path home(homeArgument);
  std::error_code error;
  if (!std::filesystem::is_directory(home, error)) {
    const bool present = std::filesystem::exists(home, error);
    std::fprintf(stderr, present ? "qvt-engine: not a folder: %s\n" : "qvt-engine: no such home folder: %s\n",
                 homeArgument.c_str());
    return 2;
  }
  const std::filesystem::path settings = home / "conf/sensor/Conf.properties";
  if (std::FILE* probe = std::fopen(settings.c_str(), "rb")) {
    std::fclose(probe);
  } else {
    std::fprintf(stderr, "qvt-engine: cannot read the settings file %s\n", settings.c_str());
  }
  if (!std::filesystem::is_directory(home / "logs", error)) {
    std::fprintf(stderr, "qvt-engine: %s does not exist, the run keeps no log\n", (home / "logs").c_str());
  }

  // A process-wide engine like the library's: it is never destroyed.
  Engine& engine = *new Engine();
  const StopSignals signals(engine);
  std::atomic<bool> runEnded{false};
  std::atomic<bool> failed{false};

  // A run that cannot capture (no settings, no interface) ends the command with an error
  // instead of waiting for a signal.
  std::thread failureWatch([&] {
    while (!runEnded.load()) {
      if (engine.run.stopPacketCapture.load()) {
        std::fprintf(stderr, "qvt-engine: the run cannot capture; see %slogs/QVTLog.log\n",
                     engine.run.serverHomePath.c_str());
        failed.store(true);
        engine.stop();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });

  std::string argument = home.string();
  if (argument.back() != '/') argument += '/';
  engine.start(argument + "0");

  runEnded.store(true);
  failureWatch.join();
  return failed.load() ? 1 : 0;
}

}  // namespace qvt::tools
