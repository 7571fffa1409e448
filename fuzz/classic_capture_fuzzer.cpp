// Our reader of classic capture files against the capture library.
//
// Input: a whole capture file, any bytes.
//
// Where the reader takes the file's header, it must give exactly the library's packets (times,
// lengths, bytes), stop where the library stops and with its words, whether the file is read at
// once or in small pieces that cut records across blocks; it never reads outside the file.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "capture/classic_capture_reader.hpp"
#include "support/fuzz_check.hpp"
#include "support/fuzz_target.hpp"
#include "unit/capture/library_capture_reading.hpp"

namespace qvt::fuzz {
namespace {

struct MemorySource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at;
  std::size_t step;
};

// Any thread: the source is only read.
std::ptrdiff_t readMemory(void* context, std::uint8_t* into, std::size_t size, std::uint64_t offset) {
  const auto& source = *static_cast<const MemorySource*>(context);
  const std::uint64_t at = source.at + offset;
  if (at >= source.size) return 0;
  const std::size_t n = std::min({size, source.step, static_cast<std::size_t>(source.size - at)});
  std::memcpy(into, source.data + at, n);
  return static_cast<std::ptrdiff_t>(n);
}

test::Reading readOurs(const std::uint8_t* data, std::size_t size, std::size_t step) {
  test::Reading reading;
  MemorySource source{data, size, ClassicCaptureReader::kFileHeaderSize, step};
  ClassicCaptureReader reader(data, &readMemory, &source, 0);
  pcap_pkthdr header{};
  const u_char* bytes = nullptr;
  ClassicCaptureReader::Next next;
  while ((next = reader.next(header, bytes)) == ClassicCaptureReader::Next::Packet) {
    reading.packets.push_back(
        {header.ts.tv_sec, header.ts.tv_usec, header.caplen, header.len, test::Bytes(bytes, bytes + header.caplen)});
  }
  reading.damaged = next == ClassicCaptureReader::Next::Damaged;
  reading.error = reader.errorText();
  return reading;
}

void put32(Input& out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

// The capture as one little-endian microsecond file.
std::vector<Input> inputsFromCapture(const std::vector<CaptureRecord>& records) {
  Input file;
  put32(file, 0xa1b2c3d4);
  put32(file, 0x00040002);
  put32(file, 0);
  put32(file, 0);
  put32(file, 65535);
  put32(file, 1);
  for (const CaptureRecord& record : records) {
    put32(file, static_cast<std::uint32_t>(record.header.tsSec));
    put32(file, static_cast<std::uint32_t>(record.header.tsUsec));
    put32(file, static_cast<std::uint32_t>(record.bytes.size()));
    put32(file, record.header.len);
    file.insert(file.end(), record.bytes.begin(), record.bytes.end());
  }
  return {file};
}

}  // namespace qvt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvt;
  if (!ClassicCaptureReader::knows(data, size)) return 0;
  const test::Reading library = test::readWithLibrary(test::Bytes(data, data + size));
  for (const std::size_t step : {size, std::size_t{61}}) {
    const test::Reading ours = fuzz::readOurs(data, size, step);
    QVT_FUZZ_CHECK(ours.packets == library.packets);
    QVT_FUZZ_CHECK(ours.damaged == library.damaged);
    QVT_FUZZ_CHECK(ours.error == library.error);
  }
  return 0;
}
