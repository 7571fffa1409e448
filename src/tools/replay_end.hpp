// How a replay ends on the command line: the end line on standard output, what went wrong on
// standard error, and the exit status, from what the engine reports of the run.
#pragma once

#include <cstdio>
#include <string>

#include "entry/engine.hpp"

namespace qvt::tools {

// The command's exit status (exit_status.hpp): 0 only when the whole file was read, every export
// was sent and no packet was lost; 4 when the file was read to its end but packets were lost or
// exports not sent.
int reportReplayEnd(const Engine::ReplayReport& result, const std::string& file, bool stoppedBySignal, std::FILE* out,
                    std::FILE* err);

}  // namespace qvt::tools
