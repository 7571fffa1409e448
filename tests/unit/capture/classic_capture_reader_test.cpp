// Our reader of classic capture files against the capture library, on every real capture and on
// damaged files made here, read in turn and read ahead on the reader's threads.
#include "capture/classic_capture_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "library_capture_reading.hpp"

namespace qvt {
namespace {

using test::Bytes;
using test::Reading;

struct MemorySource {
  const Bytes* file;
  std::size_t at;
  std::size_t step;  // bytes a read gives at most, to cross many block edges
};

// Any thread: the source is only read.
std::ptrdiff_t readMemory(void* context, std::uint8_t* into, std::size_t size, std::uint64_t offset) {
  const auto& source = *static_cast<const MemorySource*>(context);
  const std::uint64_t at = source.at + offset;
  if (at >= source.file->size()) return 0;
  const std::size_t n = std::min({size, source.step, static_cast<std::size_t>(source.file->size() - at)});
  std::memcpy(into, source.file->data() + at, n);
  return static_cast<std::ptrdiff_t>(n);
}

// How the packets are taken: copied at once, or kept where they lie (their blocks held by a
// batch, as a replay keeps them) and looked at only once the whole file is read.
enum class Taking { Copied, HeldInPlace };

Reading readOurs(const Bytes& file, std::size_t step = SIZE_MAX, Taking taking = Taking::Copied,
                 ReadAhead ahead = ReadAhead::No) {
  Reading reading;
  if (!ClassicCaptureReader::knows(file.data(), file.size())) {
    reading.damaged = true;
    reading.error = "not known";
    return reading;
  }
  MemorySource source{&file, ClassicCaptureReader::kFileHeaderSize, step};
  ClassicCaptureReader reader(file.data(), &readMemory, &source, 0, ahead);
  PacketBatch held;
  pcap_pkthdr header{};
  const u_char* bytes = nullptr;
  ClassicCaptureReader::Next next;
  while ((next = reader.next(header, bytes)) == ClassicCaptureReader::Next::Packet) {
    reading.packets.push_back({header.ts.tv_sec, header.ts.tv_usec, header.caplen, header.len, Bytes()});
    if (taking == Taking::HeldInPlace) {
      held.appendInPlace(PacketHeader{0, 0, header.caplen, header.len}, bytes, reader.block());
    } else {
      reading.packets.back().bytes.assign(bytes, bytes + header.caplen);
    }
  }
  std::size_t i = 0;
  for (const CapturedPacket* packet = held.first; packet; packet = packet->next, ++i) {
    if (packet->data) reading.packets[i].bytes.assign(packet->data, packet->data + packet->header.caplen);
  }
  reading.damaged = next == ClassicCaptureReader::Next::Damaged;
  reading.error = reader.errorText();
  return reading;
}

Bytes readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void expectSameReading(const Reading& ours, const Reading& library) {
  ASSERT_EQ(ours.packets.size(), library.packets.size());
  for (std::size_t i = 0; i < ours.packets.size(); ++i)
    EXPECT_EQ(ours.packets[i], library.packets[i]) << "packet " << i;
  EXPECT_EQ(ours.damaged, library.damaged);
  EXPECT_EQ(ours.error, library.error);
}

TEST(ClassicCaptureReader, GivesTheLibrarysPacketsOnEveryRealCapture) {
  const std::filesystem::path corpus = QVT_CORPUS_DIR;
  if (!std::filesystem::is_directory(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (entry.path().extension() != ".pcap") continue;
    const Bytes file = readFile(entry.path());
    if (!ClassicCaptureReader::knows(file.data(), file.size())) continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    const Reading library = test::readWithLibrary(file);
    expectSameReading(readOurs(file), library);
    // The same through reads of odd sizes, so that records cross block edges, and with every
    // packet kept where it was read until the end: no block is written again once handed out.
    expectSameReading(readOurs(file, 977), library);
    expectSameReading(readOurs(file, 977, Taking::HeldInPlace), library);
    expectSameReading(readOurs(file, 977, Taking::HeldInPlace, ReadAhead::OnThreads), library);
  }
  EXPECT_GT(files, 100U);
}

// A file built here: header fields, then records.
struct FileBuilder {
  bool big = false;
  Bytes bytes;
  void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (big ? 24 - 8 * i : 8 * i)));
  }
  void u16(std::uint16_t v) {
    bytes.push_back(static_cast<std::uint8_t>(big ? v >> 8 : v));
    bytes.push_back(static_cast<std::uint8_t>(big ? v : v >> 8));
  }
  FileBuilder(bool bigEndian, std::uint32_t magic, std::uint32_t snaplen) : big(bigEndian) {
    u32(magic);
    u16(2);
    u16(4);
    u32(0);
    u32(0);
    u32(snaplen);
    u32(1);
  }
  void record(std::uint32_t seconds, std::uint32_t fraction, std::uint32_t caplen, std::uint32_t len,
              std::size_t bytesGiven) {
    u32(seconds);
    u32(fraction);
    u32(caplen);
    u32(len);
    for (std::size_t i = 0; i < bytesGiven; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7 + seconds));
  }
};

// About 2.3 MiB of records from 1 byte to 3000, and one of the largest size.
constexpr std::size_t kManyRecords = 1601;
void manyRecords(FileBuilder& f) {
  for (std::uint32_t i = 0; i + 1 < kManyRecords; ++i) {
    const std::uint32_t size = 1 + (i * 1237) % 3000;
    f.record(i, i, size, size, size);
  }
  f.record(9, 9, ClassicCaptureReader::kMaxCaptured, ClassicCaptureReader::kMaxCaptured,
           ClassicCaptureReader::kMaxCaptured);
}

TEST(ClassicCaptureReader, MatchesTheLibraryOnDamagedAndUnusualFiles) {
  struct Case {
    const char* name;
    bool big;
    std::uint32_t magic;
    std::uint32_t snaplen;
    void (*records)(FileBuilder&);
    std::size_t cutAt;  // bytes kept of the file, SIZE_MAX all
    std::size_t packetsBeforeDamage;
    bool damaged;
  };
  const Case cases[] = {
      {"microseconds, little-endian", false, 0xa1b2c3d4, 65535,
       [](FileBuilder& f) {
         f.record(5, 999999, 60, 60, 60);
         f.record(6, 1, 0, 40, 0);
       },
       SIZE_MAX, 2, false},
      {"nanoseconds, big-endian", true, 0xa1b23c4d, 65535,
       [](FileBuilder& f) {
         f.record(5, 999999999, 60, 1514, 60);
         f.record(0x80000000U, 1999, 14, 14, 14);
         f.record(7, 0xfffffff0U, 1, 1, 1);
       },
       SIZE_MAX, 3, false},
      {"microseconds past a second", false, 0xa1b2c3d4, 65535,
       [](FileBuilder& f) { f.record(9, 0xfffffff0U, 1, 1, 1); }, SIZE_MAX, 1, false},
      {"longer than the snapshot: cut to it", false, 0xa1b2c3d4, 40,
       [](FileBuilder& f) {
         f.record(1, 2, 100, 100, 100);
         f.record(2, 3, 30, 30, 30);
       },
       SIZE_MAX, 2, false},
      {"no snapshot length", true, 0xa1b2c3d4, 0, [](FileBuilder& f) { f.record(1, 2, 70000, 70000, 70000); }, SIZE_MAX,
       1, false},
      {"longer than 256 KiB", false, 0xa1b2c3d4, 0,
       [](FileBuilder& f) {
         f.record(1, 2, 20, 20, 20);
         f.record(2, 2, 262145, 262145, 100);
       },
       SIZE_MAX, 1, true},
      {"longer than 256 KiB and the snapshot", false, 0xa1b2c3d4, 64,
       [](FileBuilder& f) { f.record(1, 2, 0xffffffffU, 20, 20); }, SIZE_MAX, 0, true},
      {"cut inside a record's bytes", false, 0xa1b2c3d4, 65535,
       [](FileBuilder& f) {
         f.record(1, 2, 20, 20, 20);
         f.record(2, 2, 500, 500, 500);
       },
       24 + 36 + 16 + 100, 1, true},
      {"cut inside a record longer than the snapshot", false, 0xa1b2c3d4, 64,
       [](FileBuilder& f) { f.record(1, 2, 500, 500, 500); }, 24 + 16 + 100, 0, true},
      {"cut inside the snapshot of a record longer than it", false, 0xa1b2c3d4, 64,
       [](FileBuilder& f) { f.record(1, 2, 500, 500, 500); }, 24 + 16 + 30, 0, true},
      {"cut inside a record's header", true, 0xa1b2c3d4, 65535,
       [](FileBuilder& f) {
         f.record(1, 2, 20, 20, 20);
         f.record(2, 2, 20, 20, 20);
       },
       24 + 36 + 7, 1, true},
      {"no record", false, 0xa1b23c4d, 65535, [](FileBuilder&) {}, SIZE_MAX, 0, false},
      // Several blocks of the smallest size: records cut by every block's end, the last block
      // part full.
      {"records across blocks", false, 0xa1b2c3d4, 0, manyRecords, SIZE_MAX, kManyRecords, false},
      {"records across blocks, cut", false, 0xa1b2c3d4, 0, manyRecords, 1500000, 989, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileBuilder builder(c.big, c.magic, c.snaplen);
    c.records(builder);
    Bytes file = builder.bytes;
    if (c.cutAt < file.size()) file.resize(c.cutAt);
    const Reading library = test::readWithLibrary(file);
    const Reading ours = readOurs(file);
    expectSameReading(ours, library);
    EXPECT_EQ(ours.packets.size(), c.packetsBeforeDamage);
    EXPECT_EQ(ours.damaged, c.damaged);
    expectSameReading(readOurs(file, 3), library);
    expectSameReading(readOurs(file, 1000, Taking::HeldInPlace, ReadAhead::OnThreads), library);
  }
}

TEST(ClassicCaptureReader, LeavesWhatItDoesNotKnowToTheLibrary) {
  FileBuilder older(false, 0xa1b2c3d4, 65535);
  older.bytes[6] = 3;  // version 2.3: lengths may be swapped
  FileBuilder linkType(false, 0xa1b2c3d4, 65535);
  linkType.bytes[20] = 113;
  const Bytes pcapng = {0x0a, 0x0d, 0x0d, 0x0a, 0x1c, 0,    0,    0,    0x4d, 0x3c, 0x2b, 0x1a, 1, 0,
                        0,    0,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x1c, 0,    0, 0};
  const Bytes text(24, 'x');
  for (const Bytes* file : std::initializer_list<const Bytes*>{&older.bytes, &linkType.bytes, &pcapng, &text}) {
    EXPECT_FALSE(ClassicCaptureReader::knows(file->data(), file->size()));
  }
  const FileBuilder plain(true, 0xa1b2c3d4, 65535);
  EXPECT_TRUE(ClassicCaptureReader::knows(plain.bytes.data(), plain.bytes.size()));
  EXPECT_FALSE(ClassicCaptureReader::knows(plain.bytes.data(), plain.bytes.size() - 1));
}

}  // namespace
}  // namespace qvt
