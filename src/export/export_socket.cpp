#include "export/export_socket.hpp"

namespace qvt {

void ExportSocket::publish(platform::SocketHandle socket, std::optional<platform::Ipv4Endpoint> collector) {
  close();
  socket_ = socket;
  collector_ = collector.value_or(platform::Ipv4Endpoint{});
  state_.store(collector ? State::OpenWithCollector : State::OpenWithoutCollector, std::memory_order_release);
}

bool ExportSocket::send(const std::uint8_t* data, std::size_t size) const {
  if (state_.load(std::memory_order_acquire) != State::OpenWithCollector) return false;
  const std::int64_t sent = platform::sendDatagram(socket_, collector_, data, size);
  return sent >= 0 && static_cast<std::uint64_t>(sent) == size;
}

void ExportSocket::close() {
  if (state_.load(std::memory_order_acquire) == State::Closed) return;
  state_.store(State::Closed, std::memory_order_release);
  platform::closeUdpSocket(socket_);
  socket_ = platform::kNoSocket;
  collector_ = {};
}

platform::Ipv4Endpoint ExportSocket::collector() const {
  if (state_.load(std::memory_order_acquire) == State::Closed) return {};
  return collector_;
}

}  // namespace qvt
