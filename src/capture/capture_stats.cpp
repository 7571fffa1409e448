#include "capture/capture_stats.hpp"

#include <mutex>

#include "capture/capture_stage.hpp"

namespace qvt {

CaptureStatsResult readCaptureStats(CaptureStage& capture, CaptureStatsRecord& out, std::string& errorText) {
  if (capture.source.kind == PacketSourceKind::CaptureFile) {
    // A file drops nothing, and the library keeps no counters for one: the packets read stand in
    // for those received, modulo 2^32 as the library counts.
    out.received = static_cast<std::uint32_t>(capture.source.packetsRead.load(std::memory_order_relaxed));
    out.dropped = 0;
    out.interfaceDropped = 0;
    return CaptureStatsResult::Read;
  }
  // Against the producer's own counter reads, and against a handle being closed between runs.
  std::lock_guard lock(capture.captureHandle.statsMutex());
  pcap_t* handle = capture.captureHandle.get();
  if (!handle) return CaptureStatsResult::NoHandle;
  pcap_stat counters{};
  if (pcap_stats(handle, &counters) != 0) {
    errorText = pcap_geterr(handle);
    return CaptureStatsResult::Failed;
  }
  // The counters of the interface's earlier handles in this run go on in these.
  const CaptureHandleSlot::Counters& earlier = capture.captureHandle.countedByEarlierHandles();
  out.received = earlier.received + counters.ps_recv;
  out.dropped = earlier.dropped + counters.ps_drop;
  out.interfaceDropped = earlier.interfaceDropped + counters.ps_ifdrop;
  return CaptureStatsResult::Read;
}

void installCaptureStatsReader(RunLedger& ledger, CaptureStage& capture) {
  ledger.installCaptureStatsReader(
      [](void* source, CaptureStatsRecord& out, std::string& errorText) {
        return readCaptureStats(*static_cast<CaptureStage*>(source), out, errorText);
      },
      &capture);
}

}  // namespace qvt
