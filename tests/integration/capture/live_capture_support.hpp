// A run's capture side on a live interface: the producer and dispatcher threads, and one thread
// standing in for the analysers that keeps every packet it takes from the ring.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture_stage.hpp"
#include "support/frames.hpp"
#include "support/log_records.hpp"

namespace qvt::test {

struct TakenPacket {
  std::size_t batch;
  std::vector<std::uint8_t> bytes;
};

class LiveCapture {
 public:
  LiveCapture(const std::string& nicName, const std::string& skipProtocols, std::int32_t capturePeriod) {
    run.settings.nicName = nicName;
    run.settings.skipProtocols = skipProtocols;
    run.settings.capturePeriod = capturePeriod;
    run.shutdown.expectAnalysers(1);
    // The driver hands packets over within a second, not five: the trial read and the last read
    // of a stop end sooner.
    run.clock.setCaptureWaits(CaptureWaits{std::chrono::milliseconds(1000)});
  }
  ~LiveCapture() { stop(); }
  LiveCapture(const LiveCapture&) = delete;
  LiveCapture& operator=(const LiveCapture&) = delete;

  void start() {
    dispatcher_ = std::thread([this] { dispatch(run, capture); });
    producer_ = std::thread([this] { startPcap(run, capture); });
    analyser_ = std::thread([this] {
      std::size_t batchNumber = 0;
      while (auto batch = capture.ring.takeBatch()) {
        std::lock_guard lock(takenMutex_);
        for (const CapturedPacket* packet = batch->first; packet; packet = packet->next) {
          taken_.push_back(
              {batchNumber, std::vector<std::uint8_t>(packet->data, packet->data + packet->header.caplen)});
        }
        ++batchNumber;
      }
      run.shutdown.markAnalyserFinished();
    });
  }

  // The orderly stop, as the engine does it; returns once every thread has ended.
  void stop() {
    if (!producer_.joinable()) return;
    run.shutdown.request();
    requestCaptureStop(capture);
    producer_.join();
    dispatcher_.join();
    analyser_.join();
  }

  // Waits until the skip filter is in place (or no filter will come) and the trial read is under way.
  bool waitUntilReading(std::chrono::milliseconds limit) {
    const std::string mark = run.settings.skipProtocols.empty() ? "No protocols are set to be skipped"
                                                                : "Filter set successfully for skippingProtocols.";
    return waitForMessage(log, mark, limit);
  }

  std::vector<TakenPacket> taken() {
    std::lock_guard lock(takenMutex_);
    return taken_;
  }

  LogCapture log;
  RunContext run{*log.logger};
  CaptureStage capture;

 private:
  std::thread dispatcher_;
  std::thread producer_;
  std::thread analyser_;
  std::mutex takenMutex_;  // guards taken_
  std::vector<TakenPacket> taken_;
};

// A frame whose payload carries its number, for telling frames apart after capture.
inline std::vector<std::uint8_t> numberedFrame(bool ipv6, std::uint8_t protocol, std::uint32_t number) {
  FrameSpec spec;
  spec.ipv6 = ipv6;
  spec.protocol = protocol;
  spec.payload = {static_cast<std::uint8_t>(number >> 24),
                  static_cast<std::uint8_t>(number >> 16),
                  static_cast<std::uint8_t>(number >> 8),
                  static_cast<std::uint8_t>(number),
                  0xa5,
                  0x5a};
  return buildFrame(spec);
}

// The IP protocol of an untagged IPv4 or IPv6 frame, -1 for anything else.
inline int ipProtocolOf(const std::vector<std::uint8_t>& frame) {
  if (frame.size() < 54) return -1;
  const int etherType = frame[12] << 8 | frame[13];
  if (etherType == 0x0800) return frame[23];
  if (etherType == 0x86dd) return frame[20];
  return -1;
}

}  // namespace qvt::test
