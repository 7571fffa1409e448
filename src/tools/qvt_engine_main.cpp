// qvt-engine: runs the exporter from the command line, the way the Java service runs it.
#include <CLI/CLI.hpp>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "entry/engine.hpp"

namespace {

// SIGINT and SIGTERM are taken by one thread with sigwait, so that the orderly stop runs as
// ordinary code instead of inside a signal handler. Every thread started later inherits the mask.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

int runHome(const std::string& homeArgument) {
  const std::filesystem::path home(homeArgument);
  std::error_code error;
  if (!std::filesystem::is_directory(home, error)) {
    std::fprintf(stderr, "qvt-engine: no such home folder: %s\n", homeArgument.c_str());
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

  const sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // A process-wide engine like the library's: it is never destroyed.
  qvt::Engine& engine = *new qvt::Engine();
  std::atomic<bool> runEnded{false};
  std::atomic<bool> failed{false};

  std::thread signalWaiter([&] {
    int received = 0;
    sigwait(&signals, &received);
    if (!runEnded.load()) engine.stop();
  });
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
  pthread_kill(signalWaiter.native_handle(), SIGTERM);
  signalWaiter.join();
  failureWatch.join();
  return failed.load() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qvt-engine: a NetFlow v9 exporter for one interface"};
  app.set_version_flag("--version", std::string("qvt-engine ") + QVT_VERSION);
  app.require_subcommand(1);

  std::string home;
  CLI::App* run = app.add_subcommand("run", "Run the exporter on a home folder until SIGINT or SIGTERM");
  run->add_option("HOME", home, "Home folder holding conf/sensor/Conf.properties and logs/")->required();

  CLI11_PARSE(app, argc, argv);
  if (*run) return runHome(home);
  return 0;
}
