/*
 * Holds one UDP socket with its single IPv4 or IPv6 collector and sends datagrams to it, singly or
 * in batches. An atomic state gates the plain fields: publishing fills them and then stores an
 * open state, while sending loads that state before touching them. When a send fails because the
 * peer refused an earlier datagram, the datagram is tried once more, and the result tells that
 * case from a plain failure.
 */
#include "export/export_socket.hpp"

#include "platform/socket_error.hpp"

namespace qvt {
namespace {
// The sign is tested before the cast, since -1 as unsigned would become a huge count. A short send
// fails too: 700 of 724 bytes gives false.
bool inFull(std::int64_t sent, std::size_t size) { return sent >= 0 && static_cast<std::uint64_t>(sent) == size; }
}  // namespace

void ExportSocket::publish(platform::SocketHandle socket, std::optional<platform::Ipv4Endpoint> collector) {
  // Closes a socket published earlier and leaves the state Closed, under which the fields below
  // may be written.
  close();
  socket_ = socket;
  // Without a collector the address stays all zeros; OpenWithoutCollector makes both send methods
  // return before using it.
  collector_ = collector.value_or(platform::Ipv4Endpoint{});
  collector6_ = {};
  ipv6_ = false;
  state_.store(collector ? State::OpenWithCollector : State::OpenWithoutCollector, std::memory_order_release);
}

void ExportSocket::publish(platform::SocketHandle socket, const platform::Ipv6Endpoint& collector) {
  close();
  socket_ = socket;
  collector_ = {};
  collector6_ = collector;
  ipv6_ = true;
  state_.store(State::OpenWithCollector, std::memory_order_release);
}

std::int64_t ExportSocket::sendOne(const std::uint8_t* data, std::size_t size) const {
  return ipv6_ ? platform::sendDatagram(socket_, collector6_, data, size)
               : platform::sendDatagram(socket_, collector_, data, size);
}

SendResult ExportSocket::send(const std::uint8_t* data, std::size_t size) const {
  switch (state_.load(std::memory_order_acquire)) {
    case State::Closed:
      return {SendOutcome::NotOpen, 0};
    case State::OpenWithoutCollector:
      return {SendOutcome::NoCollector, 0};
    case State::OpenWithCollector:
      break;
  }
  std::int64_t sent = sendOne(data, size);
  if (inFull(sent, size)) return {SendOutcome::Sent, 0};
  if (sent >= 0) return {SendOutcome::Failed, 0};
  // Read before the retry, whose own failure could replace the code.
  const int error = platform::lastSocketError();
  if (!platform::isRefusedByPeer(error)) return {SendOutcome::Failed, error};

  // The report was about a datagram sent before; this one has not left yet.
  sent = sendOne(data, size);
  if (inFull(sent, size)) return {SendOutcome::Refused, error};
  return {SendOutcome::Failed, sent < 0 ? platform::lastSocketError() : 0};
}

std::size_t ExportSocket::sendMany(const platform::DatagramView* datagrams, std::size_t count,
                                   SendResult& stopped) const {
  if (count == 0) return 0;
  switch (state_.load(std::memory_order_acquire)) {
    case State::Closed:
      stopped = {SendOutcome::NotOpen, 0};
      return 0;
    case State::OpenWithoutCollector:
      stopped = {SendOutcome::NoCollector, 0};
      return 0;
    case State::OpenWithCollector:
      break;
  }
  const std::int64_t sent = ipv6_ ? platform::sendDatagrams(socket_, collector6_, datagrams, count)
                                  : platform::sendDatagrams(socket_, collector_, datagrams, count);
  // A partial batch leaves `stopped` untouched: with 3 of 5 sent, the caller comes back with the
  // last two and learns the fourth's fate then.
  if (sent > 0) return static_cast<std::size_t>(sent);
  const platform::DatagramView& first = datagrams[0];
  if (sent == 0) {
    stopped = {SendOutcome::Failed, 0};
    return 0;
  }
  const int error = platform::lastSocketError();
  if (!platform::isRefusedByPeer(error)) {
    stopped = {SendOutcome::Failed, error};
    return 0;
  }
  // The report was about a datagram sent before; the first one has not left yet.
  const std::int64_t again = sendOne(first.data, first.size);
  if (inFull(again, first.size)) {
    // Still returns 0 although the datagram left, so the caller must step past it itself or it
    // goes out twice.
    stopped = {SendOutcome::Refused, error};
  } else {
    stopped = {SendOutcome::Failed, again < 0 ? platform::lastSocketError() : 0};
  }
  return 0;
}

void ExportSocket::close() {
  // Makes a repeated close harmless: the handle is released once.
  if (state_.load(std::memory_order_acquire) == State::Closed) return;
  state_.store(State::Closed, std::memory_order_release);
  platform::closeUdpSocket(socket_);
  socket_ = platform::kNoSocket;
  collector_ = {};
  collector6_ = {};
  ipv6_ = false;
}

platform::Ipv4Endpoint ExportSocket::collector() const {
  if (state_.load(std::memory_order_acquire) == State::Closed) return {};
  return collector_;
}

platform::Ipv6Endpoint ExportSocket::collectorV6() const {
  if (state_.load(std::memory_order_acquire) == State::Closed) return {};
  return collector6_;
}

}  // namespace qvt
