/* The floor of the replay figures: the capture library reading a capture file to its end, with
 * nothing done per packet. Exit status 1 when the file cannot be read to its end. */
#include <pcap/pcap.h>
#include <stdio.h>

static void ignorePacket(u_char* user, const struct pcap_pkthdr* header, const u_char* bytes) {
  (void)user;
  (void)header;
  (void)bytes;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s CAPTURE_FILE\n", argv[0]);
    return 2;
  }
  char errorBuffer[PCAP_ERRBUF_SIZE];
  pcap_t* handle = pcap_open_offline(argv[1], errorBuffer);
  if (handle == NULL) {
    fprintf(stderr, "%s\n", errorBuffer);
    return 1;
  }
  const int result = pcap_loop(handle, -1, ignorePacket, NULL);
  if (result == PCAP_ERROR) fprintf(stderr, "%s\n", pcap_geterr(handle));
  pcap_close(handle);
  return result == 0 ? 0 : 1;
}
