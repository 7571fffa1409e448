// A UDP socket of the run and the one collector it sends to, of either address family.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/udp_socket.hpp"

namespace qvt {

enum class SendOutcome : std::uint8_t {
  Sent,         // the datagram left in full
  Refused,      // the platform reported that the collector refused an earlier datagram; this one
                // left in full after that, and most likely meets the same fate
  Failed,       // the datagram did not leave, or not in full
  NotOpen,      // no socket is published
  NoCollector,  // the collector's address did not parse: nothing is sent
};

struct SendResult {
  SendOutcome outcome = SendOutcome::Sent;
  int systemError = 0;  // the platform's error code behind Refused or Failed; 0 when it gave none
};

// Whether the datagram is on its way: the sequence number of the export counts it.
constexpr bool leftTheHost(SendOutcome outcome) {
  return outcome == SendOutcome::Sent || outcome == SendOutcome::Refused;
}

class ExportSocket {
 public:
  ExportSocket() = default;
  ~ExportSocket() { close(); }
  ExportSocket(const ExportSocket&) = delete;
  ExportSocket& operator=(const ExportSocket&) = delete;

  // Start method's thread, once per run: makes the socket and its collector visible to the sender
  // in one step. Without a collector (an address that does not parse) every send is refused.
  void publish(platform::SocketHandle socket, std::optional<platform::Ipv4Endpoint> collector);
  void publish(platform::SocketHandle socket, const platform::Ipv6Endpoint& collector);

  // Sender thread: one datagram to the collector. A report that the collector refused an earlier
  // datagram comes with a send that the platform then drops unsent; that datagram is handed over
  // once more, so that a collector that is listening again gets it, and nothing of the report
  // stays behind for later sends.
  SendResult send(const std::uint8_t* data, std::size_t size) const;

  // Sender thread: `count` datagrams in order, batched where the platform can. Returns how many
  // left in full before the first that did not, and sends none after it. When that is none, the
  // first one's fate is in `stopped` (Refused when it left once more after the platform's report
  // of a refusal, as send() does); otherwise the next call tells.
  std::size_t sendMany(const platform::DatagramView* datagrams, std::size_t count, SendResult& stopped) const;

  // Start method's thread, after the sender has ended.
  void close();

  bool isOpen() const { return state_.load(std::memory_order_acquire) != State::Closed; }
  // The collector as sent to: all zeros until a usable address is published.
  platform::Ipv4Endpoint collector() const;
  platform::Ipv6Endpoint collectorV6() const;
  bool isIpv6() const { return isOpen() && ipv6_; }

 private:
  enum class State : std::uint8_t { Closed, OpenWithCollector, OpenWithoutCollector };

  std::int64_t sendOne(const std::uint8_t* data, std::size_t size) const;

  // Written only while state_ is Closed; read only after state_ has been seen open.
  platform::SocketHandle socket_ = platform::kNoSocket;
  platform::Ipv4Endpoint collector_;
  platform::Ipv6Endpoint collector6_;
  bool ipv6_ = false;
  // Release on publish, acquire on every use: a thread that sees the socket open also sees the
  // handle and the collector written before it.
  std::atomic<State> state_{State::Closed};
};

}  // namespace qvt
