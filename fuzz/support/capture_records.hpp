// The packets of the real captures, for seeds and replays; the files are read where they lie and
// never copied into the repository.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture/packet_batch.hpp"

namespace qvt::fuzz {

struct CaptureRecord {
  PacketHeader header;  // caplen is bytes.size()
  std::vector<std::uint8_t> bytes;
};

// Every packet of a capture file, through the capture library. False with `error` set when the
// file cannot be opened or a record cannot be read.
bool readCaptureRecords(const std::string& path, std::vector<CaptureRecord>& records, std::string& error);

// The folder of real captures: QVT_CORPUS_DIR from the environment, else the one the build names;
// empty when neither exists.
std::string captureFolder();

// The capture files (*.pcap) of a folder, sorted by name.
std::vector<std::string> captureFilesIn(const std::string& folder);

}  // namespace qvt::fuzz
