#include "capture/capture_handle.hpp"

#include "platform/capture_device.hpp"

namespace qvt {
namespace {

void closeUnderStatsLock(std::mutex& statsMutex, pcap_t* handle) {
  if (!handle) return;
  // A statistics read that loaded the old handle has finished once this lock is ours.
  std::lock_guard stats(statsMutex);
  pcap_close(handle);
}

}  // namespace

CaptureHandleSlot::~CaptureHandleSlot() { closeUnderStatsLock(statsMutex_, handle_.exchange(nullptr)); }

void CaptureHandleSlot::publish(pcap_t* handle) {
  pcap_t* earlier = nullptr;
  {
    // A stop request made before this is seen by the producer's next test of the flag.
    std::lock_guard lock(publishMutex_);
    earlier = handle_.exchange(handle);
  }
  closeUnderStatsLock(statsMutex_, earlier);
}

void CaptureHandleSlot::replace(pcap_t* handle) {
  pcap_t* earlier = nullptr;
  {
    // As publish: a stop request either breaks the new handle's reads or is seen after this.
    std::lock_guard lock(publishMutex_);
    earlier = handle_.exchange(handle);
  }
  if (!earlier) return;
  // A statistics read that loaded the old handle has finished once this lock is ours.
  std::lock_guard stats(statsMutex_);
  pcap_stat last{};
  if (pcap_stats(earlier, &last) == 0) {
    carried_.received += last.ps_recv;
    carried_.dropped += last.ps_drop;
    carried_.interfaceDropped += last.ps_ifdrop;
  }
  pcap_close(earlier);
}

void CaptureHandleSlot::requestStop() {
  // Either the handle is published and its loop is broken here, or the producer sees the flag.
  std::lock_guard lock(publishMutex_);
  stopRequested_.store(true);
  if (pcap_t* handle = handle_.load()) pcap_breakloop(handle);
}

bool CaptureHandleSlot::setNonBlocking(pcap_t* handle, bool nonBlocking, std::string& errorText) {
  std::lock_guard lock(publishMutex_);
  return platform::setNonBlocking(handle, nonBlocking, errorText);
}

void CaptureHandleSlot::resetForRun() {
  pcap_t* earlier = nullptr;
  {
    // No stop request may land on the handle being closed.
    std::lock_guard lock(publishMutex_);
    stopRequested_.store(false);
    earlier = handle_.exchange(nullptr);
  }
  closeUnderStatsLock(statsMutex_, earlier);
  std::lock_guard stats(statsMutex_);
  carried_ = {};
}

}  // namespace qvt
