// The one UDP socket of a run and the collector it sends to.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/udp_socket.hpp"

namespace qvt {

class ExportSocket {
 public:
  ExportSocket() = default;
  ~ExportSocket() { close(); }
  ExportSocket(const ExportSocket&) = delete;
  ExportSocket& operator=(const ExportSocket&) = delete;

  // Start method's thread, once per run: makes the socket and its collector visible to the sender
  // in one step. Without a collector (an address that does not parse) every send is refused.
  void publish(platform::SocketHandle socket, std::optional<platform::Ipv4Endpoint> collector);

  // Sender thread: one datagram to the collector; true when the platform reports `size` bytes
  // sent. False while no socket is published or no collector is known.
  bool send(const std::uint8_t* data, std::size_t size) const;

  // Start method's thread, after the sender has ended.
  void close();

  bool isOpen() const { return state_.load(std::memory_order_acquire) != State::Closed; }
  // The collector as sent to: all zeros until a usable address is published.
  platform::Ipv4Endpoint collector() const;

 private:
  enum class State : std::uint8_t { Closed, OpenWithCollector, OpenWithoutCollector };

  // Written only while state_ is Closed; read only after state_ has been seen open.
  platform::SocketHandle socket_ = platform::kNoSocket;
  platform::Ipv4Endpoint collector_;
  // Release on publish, acquire on every use: a thread that sees the socket open also sees the
  // handle and the collector written before it.
  std::atomic<State> state_{State::Closed};
};

}  // namespace qvt
