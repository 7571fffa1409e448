/*
 * Turns an interface name into an open capture handle, then waits on that handle. Both ways of
 * opening end in activate, which keeps the handle, the opened flag and the last error text between
 * calls, so a refused size can be followed by another try. The caller reads the outcome and takes
 * the handle with release; until then the opener closes it on destruction.
 */
#include "platform/capture_device.hpp"

#include <utility>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <poll.h>
#endif

namespace qvt::platform {

std::string captureDeviceName(std::string_view nicName, DeviceNameForm form) {
  std::string name;
  if (form == DeviceNameForm::NpfDriver) name = "\\Device\\NPF_";
  name.append(nicName);
  return name;
}

CaptureOpener::CaptureOpener(std::string deviceName, CaptureOpenParameters parameters)
    : deviceName_(std::move(deviceName)), parameters_(parameters) {}

CaptureOpener::~CaptureOpener() {
  // Null after release, so a handle given away is not closed twice.
  if (handle_) pcap_close(handle_);
}

pcap_t* CaptureOpener::release() {
  if (!opened_) return nullptr;
  opened_ = false;
  return std::exchange(handle_, nullptr);
}

#if defined(_WIN32)

BufferOutcome CaptureOpener::activate(bool setBuffer, std::int32_t bufferBytes) {
  // Later attempts reuse the handle, so a device that opened once is not opened again for another
  // size.
  if (!handle_) {
    char errorBuffer[PCAP_ERRBUF_SIZE] = {};
    handle_ = pcap_open_live(deviceName_.c_str(), parameters_.snapLength, parameters_.promiscuous ? 1 : 0,
                             parameters_.readTimeoutMs, errorBuffer);
    if (!handle_) {
      errorText_ = errorBuffer;
      return BufferOutcome::DeviceUnusable;
    }
    opened_ = true;
  }
  // After refusals the handle is already open, so falling back to the default only reports
  // success.
  if (!setBuffer) return BufferOutcome::Taken;
  if (pcap_setbuff(handle_, bufferBytes) == 0) return BufferOutcome::Taken;
  errorText_ = pcap_geterr(handle_);
  // The handle stays open and opened_ stays true: a refused size leaves a working capture.
  return BufferOutcome::Refused;
}

#else

BufferOutcome CaptureOpener::activate(bool setBuffer, std::int32_t bufferBytes) {
  // A handle from an earlier attempt goes first; overwriting the pointer would leak it.
  if (handle_) {
    pcap_close(handle_);
    handle_ = nullptr;
  }
  char errorBuffer[PCAP_ERRBUF_SIZE] = {};
  handle_ = pcap_create(deviceName_.c_str(), errorBuffer);
  if (!handle_) {
    errorText_ = errorBuffer;
    return BufferOutcome::DeviceUnusable;
  }
  // These settings take effect only on a handle that is not yet active, so they all precede
  // pcap_activate.
  pcap_set_snaplen(handle_, parameters_.snapLength);
  pcap_set_promisc(handle_, parameters_.promiscuous ? 1 : 0);
  pcap_set_timeout(handle_, parameters_.readTimeoutMs);
  if (setBuffer) pcap_set_buffer_size(handle_, bufferBytes);

  const int status = pcap_activate(handle_);
  if (status >= 0) {
    // A positive status is a warning (promiscuous mode not supported, say): the capture works.
    opened_ = true;
    return BufferOutcome::Taken;
  }
  // Copied before the close, because pcap_geterr points into the handle's own memory.
  const std::string libraryText = pcap_geterr(handle_);
  pcap_close(handle_);
  handle_ = nullptr;
  // Only the generic error can come from the ring of the requested size (its allocation or its
  // mapping); every specific status names a property of the device itself.
  if (status == PCAP_ERROR && setBuffer) {
    errorText_ = libraryText;
    return BufferOutcome::Refused;
  }
  // The shape of text that pcap_open_live gives for a device it cannot open.
  errorText_ = deviceName_ + ": ";
  if (status == PCAP_ERROR) {
    errorText_ += libraryText;
  } else {
    // A specific status has its own text; the handle's text, if there is one, adds detail in
    // brackets.
    errorText_ += pcap_statustostr(status);
    if (!libraryText.empty()) errorText_ += " (" + libraryText + ")";
  }
  return BufferOutcome::DeviceUnusable;
}

#endif

BufferOutcome CaptureOpener::openWithBuffer(std::int32_t bufferBytes) { return activate(true, bufferBytes); }

bool CaptureOpener::openWithDefaultBuffer() { return activate(false, 0) == BufferOutcome::Taken; }

#if defined(_WIN32)

WaitOutcome waitForPackets(pcap_t* handle, std::chrono::milliseconds limit) {
  const DWORD result = WaitForSingleObject(pcap_getevent(handle), static_cast<DWORD>(limit.count()));
  if (result == WAIT_OBJECT_0) return WaitOutcome::Readable;
  return result == WAIT_TIMEOUT ? WaitOutcome::TimedOut : WaitOutcome::Failed;
}

#else

WaitOutcome waitForPackets(pcap_t* handle, std::chrono::milliseconds limit) {
  pollfd descriptor{};
  descriptor.fd = pcap_get_selectable_fd(handle);
  descriptor.events = POLLIN;
  // poll ignores a negative descriptor and would just sit out the limit, so a handle without one
  // fails here.
  if (descriptor.fd < 0) return WaitOutcome::Failed;
  const int result = poll(&descriptor, 1, static_cast<int>(limit.count()));
  // poll also counts an error or hang-up as an event, so Readable means a read is due, not that
  // packets are certain.
  if (result > 0) return WaitOutcome::Readable;
  return result == 0 ? WaitOutcome::TimedOut : WaitOutcome::Failed;
}

#endif

bool setNonBlocking(pcap_t* handle, bool nonBlocking, std::string& errorText) {
  char errorBuffer[PCAP_ERRBUF_SIZE] = {};
  if (pcap_setnonblock(handle, nonBlocking ? 1 : 0, errorBuffer) == 0) return true;
  errorText = errorBuffer;
  return false;
}

}  // namespace qvt::platform
