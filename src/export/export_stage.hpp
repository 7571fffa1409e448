// The export side of a run: the exporter socket and the sender thread.
#pragma once

#include <cstdint>
#include <string>

#include "export/datagram_queue.hpp"
#include "export/export_pacer.hpp"
#include "export/export_socket.hpp"
#include "flow/hand_over.hpp"
#include "run/pipeline_stage.hpp"
#include "run/run_context.hpp"

namespace qvt {

// How queued export packets reach the socket: many to a system call where the platform can, or
// one call per packet (kept for comparison).
enum class SendMode : std::uint8_t { Batched, OneByOne };

// The interface the records say their packets came in on, as the options record names it: the
// capture interface's index on this host (0 when it has none, as in a replay) and its name.
struct ExportInterface {
  std::uint32_t index = 0;
  std::string name;
};

struct ExportStage {
  ExportSocket socket;
  // Set before the sender starts, read by it only.
  ExportInterface inputInterface;
  // Sender thread only: the packets written and not yet sent, the pace of the current cycle.
  DatagramQueue queue;
  ExportPacer pacer;
  SendMode sendMode = SendMode::Batched;
  // Sender thread only, reset when the socket is closed after the sender has ended: the number
  // of export packets sent through this socket, templates included, modulo 2^32.
  std::uint32_t sequenceNumber = 0;
  // Sender thread only: when the templates last went out, from which the template refresh counts.
  RunClock::Monotonic::time_point templatesSentAt{};
  // Sender thread only: the statistics file of the next cycle, 1 to 20 for the life of the process.
  std::int32_t statsFileIndex = 1;
  // Sender thread only: the export packets of the current cycle that did not reach the collector
  // as far as the platform can tell, and why the last of them did not; the statistics step
  // reports and clears them.
  std::uint32_t failedSends = 0;
  // Of those, the first ones of a cycle each get their record; the rest are only counted, and
  // the cycle's end says how many they were, so that a collector that refuses everything does
  // not fill the log (which the size limit would then delete).
  static constexpr std::uint32_t kFailedSendsWithARecord = 10;
  SendResult lastFailedSend;
};

// Opens the exporter socket for the collector of the settings. The sender may already run; it
// sees the socket and the collector together or not at all. False, after its ERROR record, when
// the platform gives no socket: the run cannot export.
bool udpInitialize(RunContext& run, ExportStage& exporter);
// After the sender has ended.
void closeExportSocket(ExportStage& exporter);

// Thread body of the sender: one export cycle per holding interval until the run stops.
void sendFlows(RunContext& run, ExportStage& exporter, HashMapGrouperSender& grouper);

// The export stage's thread: the sender.
class ExportThreads final : public PipelineStage {
 public:
  ExportThreads(ExportStage& exporter, HashMapGrouperSender& grouper) : exporter_(exporter), grouper_(grouper) {}
  void start(RunContext& run) override;
  void join() override;

 private:
  ExportStage& exporter_;
  HashMapGrouperSender& grouper_;
  std::thread sender_;
};

}  // namespace qvt
