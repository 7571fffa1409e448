/*
 * Builds the packet lists that the flow tests analyse, from hand-made frames or from capture
 * files. Both sources end in the same add(), which copies the captured bytes into a heap block of
 * their own. Packets start out as separate entries, and link() must chain a range before it can be
 * walked as a list. The packets point into blocks owned by the same object, so it has to outlive
 * every list taken from it.
 */
#include "fenced_packets.hpp"

#include <pcap/pcap.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qvt::test {

// Asking for more bytes than the frame has is cut to its size, while the wire length stays the
// full frame unless given. A 54-byte frame with `captured` 20 gets caplen 20 and len 54.
CapturedPacket& FencedPackets::add(const std::vector<std::uint8_t>& frame, std::optional<std::size_t> captured,
                                   std::optional<std::uint32_t> wireLength, std::int32_t tsSec, std::int32_t tsUsec) {
  PacketHeader header;
  header.tsSec = tsSec;
  header.tsUsec = tsUsec;
  header.caplen = static_cast<std::uint32_t>(std::min(captured.value_or(frame.size()), frame.size()));
  header.len = wireLength.value_or(static_cast<std::uint32_t>(frame.size()));
  return add(header, frame.data());
}

CapturedPacket& FencedPackets::add(const PacketHeader& header, const std::uint8_t* bytes) {
  CapturedPacket& packet = packets_.emplace_back();
  packet.header = header;
  // With nothing captured there is no block, and `bytes` is not read.
  if (header.caplen > 0) {
    bytes_.push_back(std::make_unique<std::uint8_t[]>(header.caplen));
    std::memcpy(bytes_.back().get(), bytes, header.caplen);
    packet.data = bytes_.back().get();
  }
  return packet;
}

// `end` is cut to the packet count, so callers can step in fixed sizes: with 6 packets, link(4, 8)
// chains 4 to 5 and ends there.
const CapturedPacket* FencedPackets::link(std::size_t begin, std::size_t end) {
  end = std::min(end, packets_.size());
  if (begin >= end) return nullptr;
  for (std::size_t i = begin; i + 1 < end; ++i) packets_[i].next = &packets_[i + 1];
  // Cuts a link that an earlier, longer range may have left here.
  packets_[end - 1].next = nullptr;
  return &packets_[begin];
}

std::unique_ptr<FencedPackets> readCaptureFile(const std::string& path, std::string& error) {
  char errorBuffer[PCAP_ERRBUF_SIZE] = {};
  pcap_t* capture = pcap_open_offline(path.c_str(), errorBuffer);
  if (capture == nullptr) {
    error = errorBuffer;
    return nullptr;
  }
  auto packets = std::make_unique<FencedPackets>();
  pcap_pkthdr* pcapHeader = nullptr;
  const u_char* bytes = nullptr;
  int result = 0;
  // 1 means a packet was read; the end of the file and a read error both give other values and
  // leave the loop. The library may reuse `bytes` on the next call, hence the copy in add().
  while ((result = pcap_next_ex(capture, &pcapHeader, &bytes)) == 1) {
    PacketHeader header;
    // The capture header keeps 32-bit seconds, as the capture file does.
    header.tsSec = static_cast<std::int32_t>(static_cast<std::uint32_t>(pcapHeader->ts.tv_sec));
    header.tsUsec = static_cast<std::int32_t>(pcapHeader->ts.tv_usec);
    header.caplen = pcapHeader->caplen;
    header.len = pcapHeader->len;
    packets->add(header, bytes);
  }
  // The message belongs to the handle, so it is copied out before the close.
  if (result == PCAP_ERROR) error = pcap_geterr(capture);
  pcap_close(capture);
  return packets;
}

std::string corpusFolder() {
  std::string folder;
  // The environment wins over the folder set at build time, even when it names a folder that does
  // not exist: the result is then empty, with no fallback.
  if (const char* fromEnvironment = std::getenv("QVT_CORPUS_DIR")) {
    folder = fromEnvironment;
  } else {
#ifdef QVT_CORPUS_DIR
    folder = QVT_CORPUS_DIR;
#endif
  }
  // Taking an error code keeps a missing or unreadable path from throwing.
  std::error_code ignored;
  return std::filesystem::is_directory(folder, ignored) ? folder : std::string();
}

std::vector<std::string> corpusCaptures() {
  std::vector<std::string> files;
  const std::string folder = corpusFolder();
  if (folder.empty()) return files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() == ".pcap") files.push_back(entry.path().string());
  }
  // Directory order is unspecified; sorting makes runs repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace qvt::test
