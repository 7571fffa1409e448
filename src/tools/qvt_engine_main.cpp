// qvt-engine: runs the exporter from the command line, the way the Java service runs it, or
// replays a capture file through it.
#include <CLI/CLI.hpp>
#include <string>

#include "replay_command.hpp"
#include "run_command.hpp"

int main(int argc, char** argv) {
  CLI::App app{"qvt-engine: a NetFlow v9 exporter for one interface"};
  app.set_version_flag("--version", std::string("qvt-engine ") + QVT_VERSION);
  app.require_subcommand(1);

  std::string home;
  CLI::App* run = app.add_subcommand("run", "Run the exporter on a home folder until SIGINT or SIGTERM");
  run->add_option("HOME", home, "Home folder holding conf/sensor/Conf.properties and logs/")->required();

  qvt::tools::ReplayOptions replay;
  CLI::App* replayCommand = app.add_subcommand(
      "replay", "Export the flows of a capture file, on the packets' own time, as fast as it can be read");
  replayCommand->add_option("FILE", replay.captureFile, "Capture file (pcap) to read")->required();
  CLI::Option* homeOption = replayCommand->add_option(
      "--home", replay.home, "Home folder whose settings and log to use; without it the defaults, and no log kept");
  replayCommand
      ->add_option("--collector", replay.collector, "Collector IPv4:PORT, when no --home gives one (127.0.0.1:9996)")
      ->excludes(homeOption);

  CLI11_PARSE(app, argc, argv);
  if (*run) return qvt::tools::runHome(home);
  if (*replayCommand) return qvt::tools::replayCaptureFile(replay);
  return 0;
}
