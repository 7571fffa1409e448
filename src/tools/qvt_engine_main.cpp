// qvt-engine: runs the exporter from the command line, the way the Java service runs it, or
// replays a capture file through it.
#include <CLI/CLI.hpp>
#include <string>

#include "exit_status.hpp"
#include "platform/capture_library.hpp"
#include "platform/pcap_api.hpp"
#include "replay_command.hpp"
#include "run_command.hpp"

namespace {

// Our version, and the capture library's as it reports itself, or why none could be loaded.
std::string versionText() {
  std::string text = std::string("qvt-engine ") + QVT_VERSION + "\n";
  const qvt::platform::CaptureLibraryLoad library = qvt::platform::loadCaptureLibrary();
  if (library.loaded) return text + pcap_lib_version() + " (" + library.loadedFrom + ")";
  return text + "no packet capture library found: " + library.failure;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qvt-engine: a NetFlow v9 exporter for one interface"};
  app.set_version_flag("--version", [] { return versionText(); });
  app.require_subcommand(1);
  app.footer(qvt::tools::kExitStatusTable);

  std::string home;
  CLI::App* run = app.add_subcommand("run", "Run the exporter on a home folder until SIGINT, SIGTERM or SIGHUP");
  run->add_option("HOME", home, "Home folder holding conf/sensor/Conf.properties and logs/")->required();

  qvt::tools::ReplayOptions replay;
  std::string collector;
  CLI::App* replayCommand = app.add_subcommand(
      "replay", "Export the flows of a capture file, on the packets' own time, as fast as it can be read");
  replayCommand->add_option("FILE", replay.captureFile, "Capture file (pcap) to read")->required();
  replayCommand->add_option("--home", replay.home,
                            "Home folder whose settings and log to use; without it the defaults, and no log kept");
  CLI::Option* collectorOption =
      replayCommand->add_option("--collector", collector,
                                std::string("Collector IPv4:PORT, in place of the home's (without --home: ") +
                                    qvt::tools::kDefaultCollector + ")");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // --help and --version end here with 0; every usage error with the one usage status.
    const int status = app.exit(error);
    return status == 0 ? qvt::tools::kDone : qvt::tools::kUsage;
  }
  if (collectorOption->count() > 0) replay.collector = collector;
  if (*run) return qvt::tools::runHome(home);
  if (*replayCommand) return qvt::tools::replayCaptureFile(replay);
  return qvt::tools::kUsage;
}
