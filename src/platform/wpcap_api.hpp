// The part of the WinPcap/Npcap programming interface that the capture code uses, declared here
// with the layouts of 64-bit Windows. wpcap.dll is not linked: loadCaptureLibrary()
// (platform/capture_library.hpp) resolves the functions at run time, and until it has succeeded
// every call fails the way the library fails.
#pragma once

#if !defined(_WIN32)
#error "wpcap.dll exists on Windows only"
#endif

#include <cstdint>

using u_char = unsigned char;
using u_int = unsigned int;
using bpf_u_int32 = std::uint32_t;

inline constexpr int PCAP_ERRBUF_SIZE = 256;
inline constexpr int PCAP_ERROR = -1;
inline constexpr int PCAP_ERROR_BREAK = -2;
inline constexpr int DLT_EN10MB = 1;  // Ethernet

struct pcap;
using pcap_t = pcap;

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
pcap_t* pcap_open_live(const char* device, int snaplen, int promisc, int timeoutMs, char* errorBuffer);
int pcap_setbuff(pcap_t* handle, int bytes);
char* pcap_geterr(pcap_t* handle);
int pcap_compile(pcap_t* handle, bpf_program* program, const char* expression, int optimize, bpf_u_int32 netmask);
int pcap_setfilter(pcap_t* handle, bpf_program* program);
void pcap_freecode(bpf_program* program);
int pcap_dispatch(pcap_t* handle, int count, pcap_handler callback, u_char* user);
int pcap_loop(pcap_t* handle, int count, pcap_handler callback, u_char* user);
int pcap_stats(pcap_t* handle, pcap_stat* counters);
void pcap_breakloop(pcap_t* handle);
void pcap_close(pcap_t* handle);
void* pcap_getevent(pcap_t* handle);  // a HANDLE, signalled while packets wait to be read
int pcap_setnonblock(pcap_t* handle, int nonBlocking, char* errorBuffer);
int pcap_datalink(pcap_t* handle);
const char* pcap_datalink_val_to_name(int linkType);
