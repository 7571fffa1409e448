// What differs between capture libraries when an interface is opened: the device name, how the
// kernel buffer size is applied, and how to wait for packets without trusting the read timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/pcap_api.hpp"

namespace qvt::platform {

// Npcap/WinPcap names an interface "\Device\NPF_" followed by its name; libpcap on Linux takes the
// interface name itself.
enum class DeviceNameForm { Plain, NpfDriver };

#if defined(_WIN32)
inline constexpr DeviceNameForm kNativeDeviceNameForm = DeviceNameForm::NpfDriver;
#else
inline constexpr DeviceNameForm kNativeDeviceNameForm = DeviceNameForm::Plain;
#endif

std::string captureDeviceName(std::string_view nicName, DeviceNameForm form = kNativeDeviceNameForm);

struct CaptureOpenParameters {
  int snapLength = 65536;
  bool promiscuous = true;
  int readTimeoutMs = 5000;
};

enum class BufferOutcome { Taken, Refused, DeviceUnusable };

// Opens one interface, trying one kernel buffer size per call until one is taken. On Linux every
// attempt is a fresh pcap_create ... pcap_activate, since the buffer of an active handle cannot be
// changed; on Windows the first attempt opens the device and each attempt calls pcap_setbuff.
class CaptureOpener {
 public:
  CaptureOpener(std::string deviceName, CaptureOpenParameters parameters);
  ~CaptureOpener();
  CaptureOpener(const CaptureOpener&) = delete;
  CaptureOpener& operator=(const CaptureOpener&) = delete;

  BufferOutcome openWithBuffer(std::int32_t bufferBytes);
  // After every size was refused: the library's own default buffer. False when the device is unusable.
  bool openWithDefaultBuffer();
  // The library's text for the last refusal or failure.
  const std::string& errorText() const { return errorText_; }
  // The open handle, now owned by the caller; null when none is open.
  pcap_t* release();

 private:
  BufferOutcome activate(bool setBuffer, std::int32_t bufferBytes);

  std::string deviceName_;
  CaptureOpenParameters parameters_;
  pcap_t* handle_ = nullptr;
  bool opened_ = false;
  std::string errorText_;
};

enum class WaitOutcome { Readable, TimedOut, Failed };

// Waits at most `limit` for the capture to have packets to hand over. Linux's memory-mapped
// capture hands packets over a block at a time, when a block fills or its timeout expires.
WaitOutcome waitForPackets(pcap_t* handle, std::chrono::milliseconds limit);

// Switches reads between waiting and returning at once; false with the library's text on failure.
bool setNonBlocking(pcap_t* handle, bool nonBlocking, std::string& errorText);

}  // namespace qvt::platform
