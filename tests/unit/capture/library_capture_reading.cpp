#include "library_capture_reading.hpp"

#include <pcap/pcap.h>

#include <cstdio>

namespace qvt::test {

Reading readWithLibrary(const Bytes& file) {
  Reading reading;
  std::FILE* stream = fmemopen(const_cast<std::uint8_t*>(file.data()), file.size(), "rb");
  char errorBuffer[PCAP_ERRBUF_SIZE] = {};
  pcap_t* handle = stream ? pcap_fopen_offline(stream, errorBuffer) : nullptr;
  if (!handle) {
    if (stream) std::fclose(stream);
    reading.damaged = true;
    reading.error = errorBuffer;
    return reading;
  }
  pcap_pkthdr* header = nullptr;
  const u_char* bytes = nullptr;
  int result = 0;
  while ((result = pcap_next_ex(handle, &header, &bytes)) == 1) {
    reading.packets.push_back(
        {header->ts.tv_sec, header->ts.tv_usec, header->caplen, header->len, Bytes(bytes, bytes + header->caplen)});
  }
  reading.damaged = result == PCAP_ERROR;
  if (reading.damaged) reading.error = pcap_geterr(handle);
  pcap_close(handle);
  return reading;
}

}  // namespace qvt::test
