// The export packets that a builder has written and not yet sent: a few dozen at most, handed
// to the socket together so that one system call sends many.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "export/netflow_format.hpp"
#include "platform/udp_socket.hpp"

namespace qvt {

// Who reports a packet that does not reach the collector, and with which message.
struct ExportPacketReport {
  const char* function;
  const char* failureMessage;
};

class DatagramQueue {
 public:
  // As many as the system cuts from one buffer with UDP segmentation: a queue of IPv4 data
  // packets passes the network stack once, and a queue of IPv6 ones twice.
  static constexpr std::size_t kCapacity = 64;
  // Room for the largest export packet of every layout.
  static constexpr std::size_t kDatagramBytes = netflow::kLargestExportPacket;

  bool full() const { return size_ == kCapacity; }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }

  // The zeroed buffer of the next packet; push() queues what was written into it. Not when full.
  std::span<std::uint8_t> next() {
    std::array<std::uint8_t, kDatagramBytes>& buffer = buffers_[size_];
    buffer.fill(0);
    return buffer;
  }
  // `records` flow records, of `dataRecords` data records in all (options records included).
  void push(std::size_t bytes, std::uint32_t records, const ExportPacketReport& report, std::uint32_t dataRecords) {
    views_[size_] = {buffers_[size_].data(), bytes};
    records_[size_] = records;
    dataRecords_[size_] = dataRecords;
    reports_[size_] = &report;
    ++size_;
  }
  void clear() { size_ = 0; }
  // Takes over the packets queued in `other`, which is empty after: only the bytes of each.
  void takePacketsOf(DatagramQueue& other) {
    for (std::size_t i = 0; i < other.size_; ++i) {
      std::memcpy(buffers_[i].data(), other.buffers_[i].data(), other.views_[i].size);
      views_[i] = {buffers_[i].data(), other.views_[i].size};
      records_[i] = other.records_[i];
      dataRecords_[i] = other.dataRecords_[i];
      reports_[i] = other.reports_[i];
    }
    size_ = other.size_;
    other.clear();
  }

  const platform::DatagramView* views() const { return views_.data(); }
  std::uint8_t* bytes(std::size_t index) { return buffers_[index].data(); }
  std::uint32_t records(std::size_t index) const { return records_[index]; }
  std::uint32_t dataRecords(std::size_t index) const { return dataRecords_[index]; }
  const ExportPacketReport& report(std::size_t index) const { return *reports_[index]; }

 private:
  std::array<std::array<std::uint8_t, kDatagramBytes>, kCapacity> buffers_{};
  std::array<platform::DatagramView, kCapacity> views_{};
  std::array<std::uint32_t, kCapacity> records_{};
  std::array<std::uint32_t, kCapacity> dataRecords_{};
  std::array<const ExportPacketReport*, kCapacity> reports_{};
  std::size_t size_ = 0;
};

}  // namespace qvt
