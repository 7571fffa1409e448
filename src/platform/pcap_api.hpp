// The part of the packet-capture library's programming interface that this system uses, declared
// here with the layouts of 64-bit Linux and 64-bit Windows, so that no header of the library is
// needed to build. The library is never linked: loadCaptureLibrary() (platform/capture_library.hpp)
// finds libpcap (Linux) or wpcap.dll (Windows) at run time and resolves the functions, and until it
// has succeeded every call fails the way the library fails. Capture code includes this header,
// never the library's own.
//
// The forwarders keep the library's names but are C++ functions: their link names never meet the
// library's own, so a process that also links libpcap (a test, a host) keeps both apart.
#pragma once

#include <cstdint>
#include <cstdio>

#if !defined(_WIN32)
#include <sys/time.h>
#include <sys/types.h>
#endif

#if defined(_WIN32)
using u_char = unsigned char;
using u_int = unsigned int;
#endif
using bpf_u_int32 = std::uint32_t;

inline constexpr int PCAP_ERRBUF_SIZE = 256;
inline constexpr int PCAP_ERROR = -1;
inline constexpr int PCAP_ERROR_BREAK = -2;
inline constexpr int DLT_EN10MB = 1;       // Ethernet
inline constexpr int DLT_LINUX_SLL = 113;  // Linux cooked capture
inline constexpr int DLT_USB_LINUX = 189;  // Linux USB monitor

struct pcap;
using pcap_t = pcap;

#if defined(_WIN32)
// Windows' struct timeval: `long` is 32 bits there, so the header is 16 bytes.
struct pcap_timeval {
  long tv_sec;
  long tv_usec;
};
struct pcap_pkthdr {
  pcap_timeval ts;
  bpf_u_int32 caplen;
  bpf_u_int32 len;
};
static_assert(sizeof(pcap_pkthdr) == 16);
#else
struct pcap_pkthdr {
  timeval ts;
  bpf_u_int32 caplen;
  bpf_u_int32 len;
};
static_assert(sizeof(pcap_pkthdr) == 24);
#endif

struct bpf_insn;
struct bpf_program {
  u_int bf_len;
  bpf_insn* bf_insns;
};
static_assert(sizeof(bpf_program) == 16);

struct pcap_stat {
  u_int ps_recv;
  u_int ps_drop;
  u_int ps_ifdrop;
  // Room for the counters that some builds of the library append (captured, sent, network drops).
  u_int reserved[5];
};

using pcap_handler = void (*)(u_char* user, const pcap_pkthdr* header, const u_char* bytes);

// Forwarders to the loaded library, with its signatures. Before a successful load: a null handle
// with a reason, PCAP_ERROR, or nothing done.
char* pcap_geterr(pcap_t* handle);
int pcap_compile(pcap_t* handle, bpf_program* program, const char* expression, int optimize, bpf_u_int32 netmask);
int pcap_setfilter(pcap_t* handle, bpf_program* program);
void pcap_freecode(bpf_program* program);
int pcap_dispatch(pcap_t* handle, int count, pcap_handler callback, u_char* user);
int pcap_loop(pcap_t* handle, int count, pcap_handler callback, u_char* user);
int pcap_stats(pcap_t* handle, pcap_stat* counters);
void pcap_breakloop(pcap_t* handle);
void pcap_close(pcap_t* handle);
int pcap_setnonblock(pcap_t* handle, int nonBlocking, char* errorBuffer);
int pcap_datalink(pcap_t* handle);
const char* pcap_datalink_val_to_name(int linkType);

#if defined(_WIN32)

pcap_t* pcap_open_live(const char* device, int snaplen, int promisc, int timeoutMs, char* errorBuffer);
int pcap_setbuff(pcap_t* handle, int bytes);
void* pcap_getevent(pcap_t* handle);  // a HANDLE, signalled while packets wait to be read

#else

// A live capture: created, given its options, then activated, so that each kernel buffer size is
// asked for before the buffer exists.
pcap_t* pcap_create(const char* device, char* errorBuffer);
int pcap_set_snaplen(pcap_t* handle, int snaplen);
int pcap_set_promisc(pcap_t* handle, int promisc);
int pcap_set_timeout(pcap_t* handle, int timeoutMs);
int pcap_set_buffer_size(pcap_t* handle, int bytes);
int pcap_activate(pcap_t* handle);
const char* pcap_statustostr(int status);
int pcap_get_selectable_fd(pcap_t* handle);
// Capture files and standard input ("-").
pcap_t* pcap_open_offline(const char* path, char* errorBuffer);
pcap_t* pcap_fopen_offline(std::FILE* file, char* errorBuffer);
int pcap_next_ex(pcap_t* handle, pcap_pkthdr** header, const u_char** bytes);
const char* pcap_lib_version();

// Writing capture files: every libpcap has these, but the run never writes one, so a library
// without them is still taken, and then these fail.
struct pcap_dumper;
using pcap_dumper_t = pcap_dumper;
pcap_t* pcap_open_dead(int linkType, int snaplen);
pcap_dumper_t* pcap_dump_open(pcap_t* handle, const char* path);
void pcap_dump(u_char* dumper, const pcap_pkthdr* header, const u_char* bytes);
void pcap_dump_close(pcap_dumper_t* dumper);

#endif
