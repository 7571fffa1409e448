// A wpcap.dll of our own for the tests under Wine: it plays a capture file as if it were an
// interface. The device "\Device\NPF_<path>" opens the file <path>; every record is handed over
// once, stamped with the time it is handed over, and then the "interface" stays quiet until the
// loop is broken. It declares the library's types itself, from their Windows layouts, so that a
// layout the engine gets wrong shows here.
//
// Environment, read when a device is opened:
//   QVT_REPLAY_MAX_BUFFER  the largest kernel buffer (bytes) that pcap_setbuff takes; any by default
//   QVT_REPLAY_RATE        records per second, counted from the open; as fast as read by default
//   QVT_REPLAY_DONE        a file made once the last record has been handed over
// Built with QVT_REPLAY_WITHOUT_SETBUFF, it lacks pcap_setbuff, as an old or foreign wpcap.dll might.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#define REPLAY_EXPORT extern "C" __declspec(dllexport)

namespace {

constexpr int kErrorBufferSize = 256;
constexpr int kBreak = -2;
constexpr int kError = -1;
constexpr const char* kDevicePrefix = "\\Device\\NPF_";

struct ReplayTime {
  long tv_sec;
  long tv_usec;
};
struct ReplayHeader {
  ReplayTime ts;
  std::uint32_t caplen;
  std::uint32_t len;
};
struct ReplayProgram {
  unsigned int bf_len;
  void* bf_insns;
};
struct ReplayStats {
  unsigned int ps_recv;
  unsigned int ps_drop;
  unsigned int ps_ifdrop;
};
using Handler = void (*)(unsigned char*, const ReplayHeader*, const unsigned char*);

std::uint32_t swap32(std::uint32_t v) { return (v >> 24) | ((v >> 8) & 0xff00u) | ((v << 8) & 0xff0000u) | (v << 24); }

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

struct pcap {
  std::uint32_t linkType = 1;  // of the file header
  std::FILE* file = nullptr;
  bool swapped = false;
  std::uint32_t snapLength = 65536;
  int timeoutMs = 0;
  bool nonBlocking = false;
  bool exhausted = false;
  std::int64_t maxBuffer = INT64_MAX;
  double rate = 0;  // records per second; 0: no pace
  std::chrono::steady_clock::time_point openedAt;
  std::string doneMarker;
  std::vector<unsigned char> record;
  // Set by any thread; taken by the reading thread, which then returns kBreak.
  std::atomic<bool> breakRequested{false};
  // Read by the statistics of another thread while the reading thread counts.
  std::atomic<unsigned int> delivered{0};
  HANDLE readable = nullptr;  // manual reset: signalled while records remain
  HANDLE wake = nullptr;      // auto reset: a break ends a waiting read
  char error[kErrorBufferSize] = {};
};

namespace {

std::uint32_t fileValue(const pcap& p, std::uint32_t raw) { return p.swapped ? swap32(raw) : raw; }

void markExhausted(pcap& p) {
  if (p.exhausted) return;
  p.exhausted = true;
  ResetEvent(p.readable);
  if (p.doneMarker.empty()) return;
  if (std::FILE* marker = std::fopen(p.doneMarker.c_str(), "w")) std::fclose(marker);
}

// The next record of the file, stamped with the time now; false at the end or at a cut record.
bool nextRecord(pcap& p, ReplayHeader& header) {
  std::uint32_t raw[4];
  if (p.exhausted || std::fread(raw, sizeof raw, 1, p.file) != 1) {
    markExhausted(p);
    return false;
  }
  const std::uint32_t included = fileValue(p, raw[2]);
  const std::uint32_t wire = fileValue(p, raw[3]);
  if (included > 262144) {
    markExhausted(p);
    return false;
  }
  p.record.resize(included);
  if (included > 0 && std::fread(p.record.data(), included, 1, p.file) != 1) {
    markExhausted(p);
    return false;
  }
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  const std::uint64_t ticks = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
  const std::uint64_t micros = (ticks - 116444736000000000ull) / 10;
  header.ts.tv_sec = static_cast<long>(micros / 1000000);
  header.ts.tv_usec = static_cast<long>(micros % 1000000);
  header.caplen = included < p.snapLength ? included : p.snapLength;
  header.len = wire;
  return true;
}

// How long until the next record is due at the pace asked for; zero when it is due.
std::chrono::milliseconds untilDue(const pcap& p) {
  if (p.rate <= 0) return std::chrono::milliseconds{0};
  const auto due = p.openedAt + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                    std::chrono::duration<double>(p.delivered.load() / p.rate));
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds{0});
}

// Hands over up to `count` records (all that are due for count <= 0), as one read of the driver.
int deliver(pcap& p, int count, Handler callback, unsigned char* user) {
  int handed = 0;
  while (count <= 0 || handed < count) {
    if (p.breakRequested.load()) {
      if (handed > 0) return handed;
      p.breakRequested.store(false);
      return kBreak;
    }
    if (untilDue(p).count() > 0) break;
    ReplayHeader header{};
    if (!nextRecord(p, header)) break;
    callback(user, &header, p.record.data());
    ++handed;
    p.delivered.fetch_add(1);
  }
  return handed;
}

}  // namespace

REPLAY_EXPORT pcap* pcap_open_live(const char* device, int snaplen, int, int timeoutMs, char* errorBuffer) {
  const std::size_t prefixLength = std::strlen(kDevicePrefix);
  if (!device || std::strncmp(device, kDevicePrefix, prefixLength) != 0) {
    std::snprintf(errorBuffer, kErrorBufferSize, "Error opening adapter: %s is not a device of the NPF driver",
                  device ? device : "(null)");
    return nullptr;
  }
  const char* path = device + prefixLength;
  std::FILE* file = std::fopen(path, "rb");
  if (!file) {
    std::snprintf(errorBuffer, kErrorBufferSize, "Error opening adapter: no capture file %s", path);
    return nullptr;
  }
  std::uint32_t head[6];
  const bool read = std::fread(head, sizeof head, 1, file) == 1;
  const std::uint32_t magic = read ? head[0] : 0;
  const std::uint32_t micro = 0xa1b2c3d4u;
  const std::uint32_t nano = 0xa1b23c4du;
  if (magic != micro && magic != nano && magic != swap32(micro) && magic != swap32(nano)) {
    std::fclose(file);
    std::snprintf(errorBuffer, kErrorBufferSize, "Error opening adapter: %s is not a capture file", path);
    return nullptr;
  }
  auto* p = new pcap;
  p->file = file;
  p->swapped = magic == swap32(micro) || magic == swap32(nano);
  p->linkType = p->swapped ? swap32(head[5]) : head[5];
  p->snapLength = snaplen > 0 ? static_cast<std::uint32_t>(snaplen) : 65536u;
  p->timeoutMs = timeoutMs;
  const std::string maxBuffer = environment("QVT_REPLAY_MAX_BUFFER");
  if (!maxBuffer.empty()) p->maxBuffer = std::strtoll(maxBuffer.c_str(), nullptr, 10);
  const std::string rate = environment("QVT_REPLAY_RATE");
  if (!rate.empty()) p->rate = std::strtod(rate.c_str(), nullptr);
  p->openedAt = std::chrono::steady_clock::now();
  p->doneMarker = environment("QVT_REPLAY_DONE");
  p->readable = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  p->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return p;
}

#if !defined(QVT_REPLAY_WITHOUT_SETBUFF)
REPLAY_EXPORT int pcap_setbuff(pcap* p, int bytes) {
  if (bytes > p->maxBuffer) {
    std::snprintf(p->error, kErrorBufferSize, "the driver refused a kernel buffer of %d bytes", bytes);
    return kError;
  }
  return 0;
}
#endif

REPLAY_EXPORT char* pcap_geterr(pcap* p) { return p->error; }

REPLAY_EXPORT int pcap_compile(pcap* p, ReplayProgram* program, const char*, int, std::uint32_t) {
  program->bf_len = 0;
  program->bf_insns = nullptr;
  std::snprintf(p->error, kErrorBufferSize, "the replay library compiles no filters");
  return kError;
}

REPLAY_EXPORT int pcap_setfilter(pcap* p, ReplayProgram*) {
  std::snprintf(p->error, kErrorBufferSize, "the replay library installs no filters");
  return kError;
}

REPLAY_EXPORT void pcap_freecode(ReplayProgram* program) {
  program->bf_len = 0;
  program->bf_insns = nullptr;
}

REPLAY_EXPORT int pcap_dispatch(pcap* p, int count, Handler callback, unsigned char* user) {
  const int handed = deliver(*p, count, callback, user);
  if (handed != 0 || p->nonBlocking) return handed;
  // Nothing to hand over: the read returns at its timeout, when the next record is due, or at
  // once when the loop is broken.
  DWORD wait = p->timeoutMs > 0 ? static_cast<DWORD>(p->timeoutMs) : INFINITE;
  if (!p->exhausted && p->rate > 0) wait = std::min(wait, static_cast<DWORD>(untilDue(*p).count()));
  WaitForSingleObject(p->wake, wait);
  if (p->breakRequested.exchange(false)) return kBreak;
  return deliver(*p, count, callback, user);
}

REPLAY_EXPORT int pcap_loop(pcap* p, int count, Handler callback, unsigned char* user) {
  int total = 0;
  for (;;) {
    const int handed = pcap_dispatch(p, count > 0 ? count - total : -1, callback, user);
    if (handed < 0) return handed;
    total += handed;
    if (count > 0 && total >= count) return 0;
  }
}

REPLAY_EXPORT int pcap_stats(pcap* p, ReplayStats* counters) {
  counters->ps_recv = p->delivered.load();
  counters->ps_drop = 0;
  counters->ps_ifdrop = 0;
  return 0;
}

REPLAY_EXPORT void pcap_breakloop(pcap* p) {
  p->breakRequested.store(true);
  SetEvent(p->wake);
}

REPLAY_EXPORT void pcap_close(pcap* p) {
  if (!p) return;
  std::fclose(p->file);
  CloseHandle(p->readable);
  CloseHandle(p->wake);
  delete p;
}

REPLAY_EXPORT HANDLE pcap_getevent(pcap* p) { return p->readable; }

REPLAY_EXPORT int pcap_datalink(pcap* p) { return static_cast<int>(p->linkType); }

REPLAY_EXPORT const char* pcap_datalink_val_to_name(int linkType) {
  switch (linkType) {
    case 1:
      return "EN10MB";
    case 113:
      return "LINUX_SLL";
    default:
      return nullptr;
  }
}

REPLAY_EXPORT int pcap_setnonblock(pcap* p, int nonBlocking, char*) {
  p->nonBlocking = nonBlocking != 0;
  return 0;
}
