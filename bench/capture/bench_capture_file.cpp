/*
 * Writes a reproducible capture file for the benchmarks to replay. For each packet, one random
 * draw picks the size and a second drives IP version, protocol, host and port; fillFrame turns
 * these into header bytes in a single reused buffer, which then goes to the pcap dumper. The
 * generator's seed is fixed, so equal arguments give the same packets on every run.
 */
#include "bench_capture_file.hpp"

#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>

#include "platform/capture_library.hpp"
#include "platform/pcap_api.hpp"

namespace qvt::bench {
namespace {

using Frame = std::array<std::uint8_t, 1518>;

// Stores the low 16 bits in network byte order, high byte first.
void put16(Frame& frame, std::size_t at, std::uint32_t value) {
  frame[at] = static_cast<std::uint8_t>(value >> 8);
  frame[at + 1] = static_cast<std::uint8_t>(value);
}

// The first `size` bytes of `frame` become the frame.
void fillFrame(Frame& frame, std::size_t size, bool ipv6, bool tcp, std::uint32_t host, std::uint16_t port) {
  // The buffer still holds the previous frame, so clearing it keeps old headers out of the fields
  // not set below.
  frame.fill(0);
  for (std::size_t i = 0; i < 6; ++i) frame[i] = static_cast<std::uint8_t>(0x02 + i);
  for (std::size_t i = 6; i < 12; ++i) frame[i] = static_cast<std::uint8_t>(0x20 + i);
  std::size_t transport = 0;
  if (ipv6) {
    put16(frame, 12, 0x86dd);
    frame[14] = 0x60;
    // IPv6 counts only what follows its 40-byte header, hence 14 + 40 off; the IPv4 total length
    // below includes its own header.
    put16(frame, 18, static_cast<std::uint32_t>(size - 54));
    frame[20] = tcp ? 6 : 17;
    frame[21] = 64;
    frame[22] = 0x20;
    frame[37] = static_cast<std::uint8_t>(host);
    frame[38] = 0x20;
    frame[53] = static_cast<std::uint8_t>(host >> 8);
    transport = 54;
  } else {
    put16(frame, 12, 0x0800);
    frame[14] = 0x45;
    put16(frame, 16, static_cast<std::uint32_t>(size - 14));
    frame[22] = 64;
    frame[23] = tcp ? 6 : 17;
    frame[26] = 10;
    frame[28] = static_cast<std::uint8_t>(host);
    frame[29] = static_cast<std::uint8_t>(host >> 8);
    frame[30] = 10;
    frame[33] = static_cast<std::uint8_t>(host >> 16);
    transport = 34;
  }
  put16(frame, transport, port);
  put16(frame, transport + 2, tcp ? 443 : 53);
  if (tcp) frame[transport + 12] = 0x50;
}

}  // namespace

// packetsPerSecond must not be zero, as it divides below. Throws if the library does not load or
// the file cannot be opened.
BenchCaptureFile writeBenchCaptureFile(const std::string& path, std::size_t packets, std::size_t packetsPerSecond) {
  // The capture library is loaded at run time; the benchmarks call it directly.
  const qvt::platform::CaptureLibraryLoad library = qvt::platform::loadCaptureLibrary();
  if (!library.loaded) throw std::runtime_error("no packet capture library: " + library.failure);
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65536);
  pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
  if (!dumper) {
    pcap_close(dead);
    throw std::runtime_error("cannot write " + path);
  }
  constexpr std::array<std::size_t, 12> kMix = {64, 64, 64, 64, 64, 64, 64, 594, 594, 594, 594, 1518};
  std::mt19937 random(20240601);
  BenchCaptureFile file{path, packets, 0};
  Frame frame{};
  const std::uint64_t stepNs = 1000000000ull / packetsPerSecond;
  for (std::size_t i = 0; i < packets; ++i) {
    const std::size_t size = kMix[random() % kMix.size()];
    const auto draw = static_cast<std::uint32_t>(random());
    // Low bits pick the kind: draw 8 gives IPv6, TCP, host 9 and port 1032.
    fillFrame(frame, size, (draw & 7) == 0, (draw & 8) != 0, draw % 300 + 1,
              static_cast<std::uint16_t>(1024 + draw % 4096));
    const std::uint64_t atNs = i * stepNs;
    pcap_pkthdr header{};
    // ReplayProducer::firstSecond() repeats this start second, so change both together. At 50000
    // packets per second the step is 20000 ns, and packet 50000 opens the next second.
    header.ts.tv_sec = static_cast<time_t>(1700000000 + atNs / 1000000000ull);
    header.ts.tv_usec = static_cast<suseconds_t>(atNs % 1000000000ull / 1000);
    header.caplen = static_cast<bpf_u_int32>(size);
    header.len = header.caplen;
    pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.data());
    file.bytes += size;
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
  return file;
}

}  // namespace qvt::bench
