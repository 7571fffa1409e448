// One export cycle of the sender thread.
#pragma once

#include "export/export_stage.hpp"
#include "flow/hand_over.hpp"
#include "run/run_context.hpp"

namespace qvt {

// Why a cycle runs: its holding interval came due, or the flows held reached the flow budget
// first. A replay's producer waits only for the cycles of its intervals.
enum class CycleCause : std::uint8_t { Interval, FlowBudget };

// Takes every table handed over since the last cycle, merges them per kind, sends both templates
// and the data packets of the four kinds, then writes the statistics file, logs the totals and
// the capture statistics. Runs outside every lock but the stats lock of its statistics step.
void groupAndSendFlows(RunContext& run, ExportStage& exporter, HashMapGrouperSender& grouper,
                       CycleCause cause = CycleCause::Interval);

}  // namespace qvt
