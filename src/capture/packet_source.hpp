// Where the packets of a run come from: the interface of the settings, or a capture file that a
// replay reads through the same producer, on the packets' own time.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace qvt {

enum class PacketSourceKind : std::uint8_t { Interface, CaptureFile };

// How a replay read its capture file.
enum class ReplayOutcome : std::uint8_t {
  NotRun,      // the run did not start, or could not read its settings
  ReadToEnd,   // every packet of the file was read
  Unreadable,  // the library could not open the file, or its frames are not Ethernet
  CutShort,    // the library stopped reading inside the file (cut or corrupt)
  Stopped,     // an orderly stop came before the end of the file
};

struct PacketSource {
  // Before the threads of a run start.
  void prepare(PacketSourceKind sourceKind, std::string file) {
    kind = sourceKind;
    captureFile = std::move(file);
    packetsRead.store(0, std::memory_order_relaxed);
    outcome = ReplayOutcome::NotRun;
    errorText.clear();
    packetsLostToMemory = 0;
  }

  PacketSourceKind kind = PacketSourceKind::Interface;
  std::string captureFile;
  // Replay: packets read from the file so far. The producer writes it, the capture statistics
  // read it; relaxed, it orders nothing.
  std::atomic<std::uint64_t> packetsRead{0};
  // Replay: written by the producer before it ends, read once the run has ended.
  ReplayOutcome outcome = ReplayOutcome::NotRun;
  std::string errorText;                  // the library's text when the file could not be read to its end
  std::uint64_t packetsLostToMemory = 0;  // read, and dropped for lack of memory
};

}  // namespace qvt
