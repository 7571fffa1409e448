/* A libpcap.so.1 of our own for the portable build's checks, built with the glibc 2.17 system's
 * C compiler: it reads classic capture files (microsecond or nanosecond, either byte order) with
 * their own time stamps, as the real library's offline functions do, and has the live functions
 * the engine resolves, which open nothing. Like the wpcap.dll of the Windows tests, it declares
 * the library's types itself, from their Linux layouts, so that a layout the engine gets wrong
 * shows here. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

/* Default visibility keeps these functions findable by dlsym even in a build that hides symbols by
   default; the static helpers stay internal. */
#define EXPORT __attribute__((visibility("default")))
#define ERRBUF_SIZE 256
#define PCAP_ERROR_VALUE (-1)
#define PCAP_BREAK (-2)
#define MAX_RECORD 262144u

/* The caller reads this through its own declaration, so order and widths are the contract: with a
   16-byte timeval on 64-bit Linux, caplen sits at offset 16 and len at 20. */
struct replay_header {
  struct timeval ts;
  uint32_t caplen;
  uint32_t len;
};
struct replay_program {
  unsigned int bf_len;
  void *bf_insns;
};
struct replay_stats {
  unsigned int ps_recv;
  unsigned int ps_drop;
  unsigned int ps_ifdrop;
};
typedef void (*replay_handler)(unsigned char *, const struct replay_header *, const unsigned char *);

/* One handle per open capture. The record buffer and header are reused by every read, so what a
   callback or pcap_next_ex receives holds only until the next read or pcap_close. */
typedef struct pcap {
  FILE *file;
  int owns_file;
  int swapped;
  int nanoseconds;
  uint32_t link_type;
  volatile int break_requested;
  unsigned int delivered;
  unsigned char *record;
  struct replay_header header;
  char error[ERRBUF_SIZE];
} pcap_t;

static uint32_t swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24);
}

static uint32_t value(const pcap_t *p, uint32_t raw) { return p->swapped ? swap32(raw) : raw; }

/* Checks the 24-byte file header and builds the handle. On each failure it writes errbuf, closes
   the file if it is owned and returns NULL, so nothing is left for the caller to release. */
static pcap_t *open_file(FILE *file, int owns_file, char *errbuf) {
  uint32_t head[6];
  if (fread(head, sizeof head, 1, file) != 1) {
    snprintf(errbuf, ERRBUF_SIZE, "truncated dump file; tried to read 24 file header bytes");
    if (owns_file) fclose(file);
    return NULL;
  }
  const uint32_t micro = 0xa1b2c3d4u, nano = 0xa1b23c4du;
  /* The magic is compared as this host reads it: a file in the other byte order yields 0xd4c3b2a1
     for microseconds, which is swap32(micro). */
  if (head[0] != micro && head[0] != nano && head[0] != swap32(micro) && head[0] != swap32(nano)) {
    snprintf(errbuf, ERRBUF_SIZE, "unknown file format");
    if (owns_file) fclose(file);
    return NULL;
  }
  /* Zeroed memory gives a handle with no break pending, no packets counted and an empty error
     text. */
  pcap_t *p = calloc(1, sizeof *p);
  unsigned char *record = malloc(MAX_RECORD);
  if (!p || !record) {
    free(p);
    free(record);
    snprintf(errbuf, ERRBUF_SIZE, "out of memory");
    if (owns_file) fclose(file);
    return NULL;
  }
  p->file = file;
  p->owns_file = owns_file;
  p->record = record;
  p->swapped = head[0] == swap32(micro) || head[0] == swap32(nano);
  p->nanoseconds = head[0] == nano || head[0] == swap32(nano);
  /* value() depends on p->swapped, so this must follow its assignment. The mask drops the top four
     bits of the word. */
  p->link_type = value(p, head[5]) & 0x0fffffffu;
  return p;
}

/* 1: a record; 0: the end of the file; -1: a record cut short or too long. */
static int next_record(pcap_t *p) {
  uint32_t raw[4];
  /* Items of one byte make fread return a byte count, which tells a clean end (0) from a header
     cut short (1 to 15). */
  const size_t got = fread(raw, 1, sizeof raw, p->file);
  if (got == 0) return 0;
  if (got != sizeof raw) {
    snprintf(p->error, ERRBUF_SIZE, "truncated dump file; tried to read 16 header bytes, only got %zu", got);
    return -1;
  }
  const uint32_t included = value(p, raw[2]);
  /* Checked before the body is read, because the record buffer holds exactly MAX_RECORD bytes; a
     length of 262144 still passes. */
  if (included > MAX_RECORD) {
    snprintf(p->error, ERRBUF_SIZE, "invalid packet capture length %u, bigger than maximum of %u", included,
             MAX_RECORD);
    return -1;
  }
  /* An empty record skips the read: fread returns 0 for a size of zero, which would pass for a
     truncated body. */
  if (included > 0 && fread(p->record, included, 1, p->file) != 1) {
    snprintf(p->error, ERRBUF_SIZE, "truncated dump file; tried to read %u captured bytes", included);
    return -1;
  }
  const uint32_t fraction = value(p, raw[1]);
  p->header.ts.tv_sec = (time_t)value(p, raw[0]);
  /* tv_usec carries microseconds for both kinds of file: a nanosecond fraction of 123456789
     becomes 123456, the rest cut off. */
  p->header.ts.tv_usec = (suseconds_t)(p->nanoseconds ? fraction / 1000u : fraction);
  p->header.caplen = included;
  p->header.len = value(p, raw[3]);
  return 1;
}

EXPORT pcap_t *pcap_open_offline(const char *path, char *errbuf) {
  /* Standard input is not owned, so pcap_close leaves it open. */
  if (strcmp(path, "-") == 0) return open_file(stdin, 0, errbuf);
  FILE *file = fopen(path, "rb");
  if (!file) {
    snprintf(errbuf, ERRBUF_SIZE, "%s: cannot open", path);
    return NULL;
  }
  return open_file(file, 1, errbuf);
}

EXPORT pcap_t *pcap_fopen_offline(FILE *file, char *errbuf) { return open_file(file, 1, errbuf); }

/* Hands over up to count records, or reads to the end of the file when count is zero or negative.
   An error returns -1 even after some records were handed over; p->delivered still counts those. */
EXPORT int pcap_dispatch(pcap_t *p, int count, replay_handler callback, unsigned char *user) {
  int handed = 0;
  while (count <= 0 || handed < count) {
    /* Looked at before each read, so a pcap_breakloop made inside the callback takes effect before
       another record is consumed. */
    if (p->break_requested) {
      p->break_requested = 0;
      return handed > 0 ? handed : PCAP_BREAK;
    }
    const int read = next_record(p);
    if (read < 0) return PCAP_ERROR_VALUE;
    if (read == 0) break;
    callback(user, &p->header, p->record);
    ++handed;
    ++p->delivered;
  }
  return handed;
}

EXPORT int pcap_loop(pcap_t *p, int count, replay_handler callback, unsigned char *user) {
  const int handed = pcap_dispatch(p, count, callback, user);
  return handed < 0 ? handed : 0;
}

EXPORT int pcap_next_ex(pcap_t *p, struct replay_header **header, const unsigned char **bytes) {
  const int read = next_record(p);
  /* The end of the file is -2 here, whereas pcap_dispatch returns 0 for it. */
  if (read <= 0) return read == 0 ? -2 : PCAP_ERROR_VALUE;
  ++p->delivered;
  *header = &p->header;
  *bytes = p->record;
  return 1;
}

EXPORT void pcap_breakloop(pcap_t *p) { p->break_requested = 1; }

EXPORT void pcap_close(pcap_t *p) {
  if (!p) return;
  if (p->owns_file) fclose(p->file);
  free(p->record);
  free(p);
}

/* The text lives inside the handle, so it must be read or copied before pcap_close. */
EXPORT char *pcap_geterr(pcap_t *p) { return p->error; }

EXPORT int pcap_stats(pcap_t *p, struct replay_stats *counters) {
  counters->ps_recv = p->delivered;
  counters->ps_drop = 0;
  counters->ps_ifdrop = 0;
  return 0;
}

EXPORT int pcap_datalink(pcap_t *p) { return (int)p->link_type; }

EXPORT const char *pcap_datalink_val_to_name(int link_type) {
  switch (link_type) {
    case 1:
      return "EN10MB";
    case 113:
      return "LINUX_SLL";
    default:
      return NULL;
  }
}

/* Fails for every expression, but empties the program first, so that a caller may still pass it to
   pcap_freecode. */
EXPORT int pcap_compile(pcap_t *p, struct replay_program *program, const char *expression, int optimize,
                        uint32_t netmask) {
  (void)expression;
  (void)optimize;
  (void)netmask;
  program->bf_len = 0;
  program->bf_insns = NULL;
  snprintf(p->error, ERRBUF_SIZE, "the replay library compiles no filters");
  return PCAP_ERROR_VALUE;
}

EXPORT int pcap_setfilter(pcap_t *p, struct replay_program *program) {
  (void)program;
  snprintf(p->error, ERRBUF_SIZE, "the replay library installs no filters");
  return PCAP_ERROR_VALUE;
}

/* Nothing to free: pcap_compile allocates no instructions. */
EXPORT void pcap_freecode(struct replay_program *program) {
  program->bf_len = 0;
  program->bf_insns = NULL;
}

/* Reports success and changes nothing; reads from the file go on blocking. */
EXPORT int pcap_setnonblock(pcap_t *p, int non_blocking, char *errbuf) {
  (void)p;
  (void)non_blocking;
  (void)errbuf;
  return 0;
}

/* The live functions: no device opens here. */
EXPORT pcap_t *pcap_create(const char *device, char *errbuf) {
  snprintf(errbuf, ERRBUF_SIZE, "%s: the replay library opens no devices", device);
  return NULL;
}
/* The setters accept any value and keep none of it. */
EXPORT int pcap_set_snaplen(pcap_t *p, int v) { (void)p; (void)v; return 0; }
EXPORT int pcap_set_promisc(pcap_t *p, int v) { (void)p; (void)v; return 0; }
EXPORT int pcap_set_timeout(pcap_t *p, int v) { (void)p; (void)v; return 0; }
EXPORT int pcap_set_buffer_size(pcap_t *p, int v) { (void)p; (void)v; return 0; }
EXPORT int pcap_activate(pcap_t *p) { (void)p; return PCAP_ERROR_VALUE; }
EXPORT const char *pcap_statustostr(int status) { (void)status; return "Generic error"; }
EXPORT int pcap_get_selectable_fd(pcap_t *p) { (void)p; return -1; }

EXPORT const char *pcap_lib_version(void) { return "replay libpcap of the portable checks (glibc 2.17)"; }
