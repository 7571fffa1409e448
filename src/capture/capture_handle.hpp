// The open capture handle of a run and the stop request that ends its reads. The producer opens
// and reads the handle; the sender reads its statistics; any thread may ask the capture to stop.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/pcap_api.hpp"

namespace qvt {

class CaptureHandleSlot {
 public:
  CaptureHandleSlot() = default;
  // Closes the handle; no thread may use it any more.
  ~CaptureHandleSlot();
  CaptureHandleSlot(const CaptureHandleSlot&) = delete;
  CaptureHandleSlot& operator=(const CaptureHandleSlot&) = delete;

  // The producer, once per run: the handle stays open (and is read by the statistics) until the
  // next run or the end of the stage.
  void publish(pcap_t* handle);
  // Null until the interface is open, and for a run whose interface could not be opened.
  pcap_t* get() const { return handle_.load(); }

  // The producer, when the interface was opened again after its capture failed: the closed
  // handle's counters are carried on, so that the run's counters do not start again from zero.
  void replace(pcap_t* handle);

  // What the handles closed by replace() in this run had counted, modulo 2^32 as the library
  // counts. The caller holds statsMutex().
  struct Counters {
    std::uint32_t received = 0;
    std::uint32_t dropped = 0;
    std::uint32_t interfaceDropped = 0;
  };
  const Counters& countedByEarlierHandles() const { return carried_; }

  // Any thread, any time: breaks a read on the open handle; a producer that has not opened the
  // handle yet sees the request when it publishes or tests it.
  void requestStop();
  bool stopRequested() const { return stopRequested_.load(); }

  // The producer: switches the handle between blocking and non-blocking reads. Switching opens or
  // closes the library's wake-up descriptor, which a stop request's pcap_breakloop writes to, so
  // the two never run at once (else the write could land on a descriptor closed and reused).
  bool setNonBlocking(pcap_t* handle, bool nonBlocking, std::string& errorText);

  // Between runs, with no pipeline thread running: closes the last run's handle, clears the request.
  void resetForRun();

  // Held around every statistics read: reading the counters also updates the library's totals.
  std::mutex& statsMutex() { return statsMutex_; }

 private:
  // Orders a stop request against the publication of the handle: a request either finds the
  // handle and breaks its loop, or is seen by the producer right after publishing. Also keeps a
  // stop request's pcap_breakloop apart from a switch of the read mode.
  std::mutex publishMutex_;
  // Written under publishMutex_; read without it by the producer's loop and the statistics.
  std::atomic<pcap_t*> handle_{nullptr};
  // Set under publishMutex_; tested without it between the producer's reads.
  std::atomic<bool> stopRequested_{false};
  std::mutex statsMutex_;  // guards pcap_stats on the handle, and carried_
  Counters carried_;
};

}  // namespace qvt
