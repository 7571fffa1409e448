// The export side of a run: the collectors' sockets and the sender thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/collector_list.hpp"
#include "export/datagram_queue.hpp"
#include "export/export_pacer.hpp"
#include "export/export_socket.hpp"
#include "flow/hand_over.hpp"
#include "run/pipeline_stage.hpp"
#include "run/run_context.hpp"

namespace qvt {

class SendWorker;

// How queued export packets reach the socket: many to a system call where the platform can, or
// one call per packet (kept for comparison).
enum class SendMode : std::uint8_t { Batched, OneByOne };

// The interface the records say their packets came in on, as the options record names it: the
// capture interface's index on this host (0 when it has none, as in a replay) and its name.
struct ExportInterface {
  std::uint32_t index = 0;
  std::string name;
};

// One collector of the run: every export packet goes to each of them, over a socket of its own,
// numbered and paced on its own, so that what one of them does never changes what the others get.
struct ExportDestination {
  ExportSocket socket;
  // Written by the start method's thread before the destination is published.
  std::string name;
  // Sender thread only: the pace of the current cycle.
  ExportPacer pacer;
  // Sender thread only, reset when the socket is closed after the sender has ended: the number
  // of export packets sent through this socket, templates included, modulo 2^32.
  std::uint32_t sequenceNumber = 0;
  // Sender thread only: this collector's share of the cycle's failed packets and of the records
  // sent, which the statistics step reports and clears.
  std::uint32_t failedSends = 0;
  SendResult lastFailedSend;
  std::uint64_t recordsSent = 0;
  // Sender thread only, for the run (from the sockets' opening on, read after the sender has
  // ended): this collector's share of the run's export totals.
  std::uint64_t datagramsSent = 0;
  std::uint64_t datagramsFailed = 0;
};

struct ExportStage {
  // The collectors; the first `destinationCount()` of them are in use. Until the sockets are
  // published, the first one stands for the collector to come: its socket is not open, and
  // every send fails as it did before a socket existed.
  std::array<ExportDestination, kMaxCollectors> destinations;
  std::size_t destinationCount() const { return published_.load(std::memory_order_acquire); }
  // The destinations a packet goes to: at least the first one.
  std::size_t sendingDestinations() const {
    const std::size_t count = destinationCount();
    return count == 0 ? 1 : count;
  }
  // Start method's thread: makes the first `count` destinations, filled in before, visible to
  // the sender; 0 again once the sockets are closed.
  void publishDestinations(std::size_t count) { published_.store(count, std::memory_order_release); }

  // Set before the sender starts, read by it only.
  ExportInterface inputInterface;
  // Sender thread only: the packets written and not yet sent.
  DatagramQueue queue;
  // Sender thread only: while a large table is sent, the thread that sends its full queues.
  SendWorker* sendWorker = nullptr;
  SendMode sendMode = SendMode::Batched;
  // Sender thread only: when the templates last went out, from which the template refresh counts.
  RunClock::Monotonic::time_point templatesSentAt{};
  // Sender thread only: the statistics file of the next cycle, 1 to 20 for the life of the process.
  std::int32_t statsFileIndex = 1;
  // Sender thread only: the export packets of the current cycle that did not reach a collector
  // as far as the platform can tell, and why the last of them did not, for every collector
  // together; the statistics step reports and clears them.
  std::uint32_t failedSends = 0;
  // Of each collector's, the first ones of a cycle each get their record; the rest are only
  // counted, and the cycle's end says how many they were, so that a collector that refuses
  // everything does not fill the log (which the size limit would then delete).
  static constexpr std::uint32_t kFailedSendsWithARecord = 10;
  SendResult lastFailedSend;

 private:
  std::atomic<std::size_t> published_{0};
};

// Opens a socket for every collector of the settings (KRT_IP, LISTENER_PORT for an entry without
// a port). The sender may already run; it sees the sockets and the collectors together or not at
// all. False, after its ERROR record, when no entry is a collector or the platform gives no socket
// for any of them: the run cannot export.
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
