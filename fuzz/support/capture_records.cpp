/*
 * Turns a folder of capture files into packet records held in memory. A caller takes the folder
 * from captureFolder, passes it to captureFilesIn, and hands each path to readCaptureRecords,
 * which appends to the caller's vector. No state is kept between calls.
 */
#include "support/capture_records.hpp"

#include <pcap/pcap.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace qvt::fuzz {

bool readCaptureRecords(const std::string& path, std::vector<CaptureRecord>& records, std::string& error) {
  char errorBuffer[PCAP_ERRBUF_SIZE] = {};
  pcap_t* capture = pcap_open_offline(path.c_str(), errorBuffer);
  if (capture == nullptr) {
    error = errorBuffer;
    return false;
  }
  pcap_pkthdr* pcapHeader = nullptr;
  const u_char* bytes = nullptr;
  int result = 0;
  while ((result = pcap_next_ex(capture, &pcapHeader, &bytes)) == 1) {
    CaptureRecord& record = records.emplace_back();
    // Capture files keep 32-bit seconds, as the capture header of the pipeline does.
    record.header.tsSec = static_cast<std::int32_t>(static_cast<std::uint32_t>(pcapHeader->ts.tv_sec));
    record.header.tsUsec = static_cast<std::int32_t>(pcapHeader->ts.tv_usec);
    record.header.caplen = pcapHeader->caplen;
    record.header.len = pcapHeader->len;
    // The library may reuse its buffer on the next read, so the bytes are copied, and only the
    // captured length is there to copy.
    record.bytes.assign(bytes, bytes + pcapHeader->caplen);
  }
  // The loop also ends with -2 at the end of the file, which counts as success. The error text
  // belongs to the handle, so it is copied before the close. Records read before a failure stay in
  // the vector.
  if (result == -1) error = pcap_geterr(capture);
  pcap_close(capture);
  return result != -1;
}

std::string captureFolder() {
  std::error_code ignored;
  if (const char* fromEnvironment = std::getenv("QVT_CORPUS_DIR")) {
    if (std::filesystem::is_directory(fromEnvironment, ignored)) return fromEnvironment;
  }
#ifdef QVT_CORPUS_DIR
  if (std::filesystem::is_directory(QVT_CORPUS_DIR, ignored)) return QVT_CORPUS_DIR;
#endif
  return {};
}

std::vector<std::string> captureFilesIn(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file() && entry.path().extension() == ".pcap") files.push_back(entry.path().string());
  }
  // Directory iteration has no specified order; sorting makes runs repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace qvt::fuzz
