/* The floor of the replay figures: the capture library reading a capture file to its end, with
 * nothing done per packet. With a buffer size, the file is read through a stdio buffer of that
 * size, as the replay reads it; without, through the library's default.
 * Exit status 1 when the file cannot be read to its end. */
#include <pcap/pcap.h>
#include <stdio.h>
#include <stdlib.h>

static void ignorePacket(u_char* user, const struct pcap_pkthdr* header, const u_char* bytes) {
  (void)user;
  (void)header;
  (void)bytes;
}

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    fprintf(stderr, "usage: %s CAPTURE_FILE [BUFFER_BYTES]\n", argv[0]);
    return 2;
  }
  char errorBuffer[PCAP_ERRBUF_SIZE];
  pcap_t* handle = NULL;
  char* buffer = NULL;
  if (argc == 3) {
    const size_t size = strtoul(argv[2], NULL, 10);
    FILE* file = fopen(argv[1], "rb");
    if (file == NULL) {
      perror(argv[1]);
      return 1;
    }
    buffer = malloc(size);
    if (buffer != NULL) setvbuf(file, buffer, _IOFBF, size);
    handle = pcap_fopen_offline(file, errorBuffer);
    if (handle == NULL) fclose(file);
  } else {
    handle = pcap_open_offline(argv[1], errorBuffer);
  }
  if (handle == NULL) {
    fprintf(stderr, "%s\n", errorBuffer);
    free(buffer);
    return 1;
  }
  const int result = pcap_loop(handle, -1, ignorePacket, NULL);
  if (result == PCAP_ERROR) fprintf(stderr, "%s\n", pcap_geterr(handle));
  pcap_close(handle);
  free(buffer);
  return result == 0 ? 0 : 1;
}
