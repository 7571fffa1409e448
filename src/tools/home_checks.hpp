// What both commands check of a home folder before they start a run in it, and what they say
// when another process holds it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "entry/engine.hpp"
#include "exit_status.hpp"
#include "platform/home_folder.hpp"

namespace qvt::tools {

// False, with the reason on standard error, when `home` is no folder: the same homes the
// library refuses.
inline bool usableHomeFolder(const std::filesystem::path& home) {
  const platform::HomeProblem problem = platform::checkHomeFolder(home.string());
  if (problem == platform::HomeProblem::None) return true;
  std::fprintf(stderr, "qvt-engine: %s: %s\n", platform::homeProblemText(problem), home.c_str());
  return false;
}

inline void warnWithoutLogFolder(const std::filesystem::path& home) {
  std::error_code error;
  if (!std::filesystem::is_directory(home / "logs", error)) {
    std::fprintf(stderr, "qvt-engine: %s does not exist, the run keeps no log\n", (home / "logs").c_str());
  }
}

// The engine's argument for `home`: the folder with its separator, then a flow count.
inline std::string engineArgument(const std::filesystem::path& home) {
  std::string argument = home.string();
  if (argument.empty() || argument.back() != '/') argument += '/';
  return argument + "0";
}

// After a start that ran no pipeline: the status to exit with, the reason said.
inline int refusedStart(const Engine& engine, const std::filesystem::path& home) {
  if (engine.lastStartRefusal() == Engine::StartRefusal::HomeInUse) {
    std::fprintf(stderr, "qvt-engine: the home folder %s is in use by %s (lock file %s)\n", home.c_str(),
                 engine.homeHolder().c_str(), (home / "QVT.lock").c_str());
    return kHomeInUse;
  }
  std::fprintf(stderr, "qvt-engine: the run did not start\n");
  return kCannotCapture;
}

}  // namespace qvt::tools
