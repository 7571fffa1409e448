/*
 * Brings a live interface to the point where its packets can be read: load the capture library,
 * open the device with its filter, publish the handle, check the link type, then prove by a
 * bounded trial read that packets arrive. A failure on this path is not returned but requested as
 * the run's end in run.shutdown, so the caller must look there before reading on. Filter trouble
 * is different: it is logged and the capture goes on unfiltered.
 */
#include "capture/capture_init.hpp"

#include "capture/buffer_ladder.hpp"
#include "capture/capture_read.hpp"
#include "capture/skip_protocols.hpp"
#include "platform/capture_device.hpp"
#include "platform/capture_library.hpp"

namespace qvt {

// linkTypeName is written only when the answer is false. A type the library has no name for is
// given by number, so an unnamed 9999 becomes "link type 9999".
bool isEthernetCapture(Logger& logger, pcap_t* handle, std::string& linkTypeName) {
  const int linkType = pcap_datalink(handle);
  if (linkType == DLT_EN10MB) return true;
  const char* name = pcap_datalink_val_to_name(linkType);
  linkTypeName = name ? name : "link type " + std::to_string(linkType);
  QVT_LOG(logger, LogLevel::Error, "PRODUCER", "initPacketCapture",
          "The capture's link type is not Ethernet, its packets cannot be analysed : ", linkTypeName);
  return false;
}

void installSkipFilter(Logger& logger, pcap_t* handle, const std::string& skipProtocols) {
  if (skipProtocols.empty()) {
    QVT_LOG(logger, LogLevel::Info, "PRODUCER", "initPacketCapture",
            "No protocols are set to be skipped. skipProtocols is empty.");
    return;
  }
  const std::vector<std::int32_t> protocols = parseandValidateProtocols(logger, skipProtocols);
  // Text that yields no protocol ends here, before an expression is built, and the capture stays
  // unfiltered.
  if (protocols.empty()) return;

  const std::string filterExpression = generateFilterExpression(protocols);
  QVT_LOG(logger, LogLevel::Info, "PRODUCER", "initPacketCapture",
          "Filter expression generated for skippingProtocols is : ", filterExpression);
  bpf_program program{};
  // The last argument, the netmask, matters only to expressions that test for IPv4 broadcast
  // addresses.
  if (pcap_compile(handle, &program, filterExpression.c_str(), 0, 0) == PCAP_ERROR) {
    QVT_LOG(logger, LogLevel::Warning, "PRODUCER", "initPacketCapture",
            "Error compiling filter : ", pcap_geterr(handle), ", filterExpression is : ", filterExpression,
            ", Proceeding without filter for skippingProtocols.");
    return;
  }
  QVT_LOG(logger, LogLevel::Info, "PRODUCER", "initPacketCapture",
          "Filter compiled successfully for skippingProtocols.");
  if (pcap_setfilter(handle, &program) == PCAP_ERROR) {
    QVT_LOG(logger, LogLevel::Warning, "PRODUCER", "initPacketCapture", "Error setting filter : ", pcap_geterr(handle),
            ", Proceeding without filter for skippingProtocols.");
  } else {
    QVT_LOG(logger, LogLevel::Info, "PRODUCER", "initPacketCapture", "Filter set successfully for skippingProtocols.");
  }
  // The handle does not need the program once pcap_setfilter has returned, so it is freed whether
  // or not the filter was installed.
  pcap_freecode(&program);
}

pcap_t* openInterface(RunContext& run, const std::string& deviceName, UnusableDeviceRecord unusable,
                      std::string& errorText) {
  // The read timeout comes from the run's clock, the same clock that bounds the trial read.
  platform::CaptureOpener opener(
      deviceName,
      platform::CaptureOpenParameters{65536, true, static_cast<int>(run.clock.captureWaits().readTimeout.count())});
  if (openWithBufferLadder(run.logger, deviceName, opener, unusable) == OpenResult::DeviceUnusable) {
    // The text is copied out because the opener ends with this function.
    errorText = opener.errorText();
    return nullptr;
  }
  // From here the opener no longer holds the handle; the caller must publish or close it.
  pcap_t* handle = opener.release();
  // The filter goes on before the handle is returned, so the trial read is already filtered.
  installSkipFilter(run.logger, handle, run.settings.skipProtocols);
  return handle;
}

void initPacketCapture(RunContext& run, CaptureStage& capture, const std::string& deviceName,
                       ProducerState<RunClock>& state) {
  if (capture.captureHandle.stopRequested()) return;

  // The capture library is loaded now, and may be missing, like a device that does not open.
  const platform::CaptureLibraryLoad library = platform::loadCaptureLibrary();
  if (!library.loaded) {
    QVT_LOG(run.logger, LogLevel::Error, "PRODUCER", "initPacketCapture",
            "Unable to load the packet capture library : ", library.failure);
    run.shutdown.request(RunEnd::cannotCapture("the packet capture library cannot be loaded : " + library.failure));
    return;
  }
#if defined(_WIN32)
  // Which of the two places wpcap.dll came from; on Linux the loader's own paths decide, and
  // `qvt-engine --version` names the file.
  QVT_LOG(run.logger, LogLevel::Info, "PRODUCER", "initPacketCapture",
          "Packet capture library loaded from : ", library.loadedFrom);
#endif

  std::string errorText;
  pcap_t* handle = openInterface(run, deviceName, UnusableDeviceRecord::Log, errorText);
  if (!handle) {
    run.shutdown.request(RunEnd::cannotCapture("the interface " + deviceName + " cannot be opened : " + errorText));
    return;
  }
  // Published before the checks below: the slot then owns the handle, so their early returns need
  // not close it, and a stop request can break the trial read. After a failed check the slot is
  // therefore not null, and only run.shutdown tells of the failure.
  capture.captureHandle.publish(handle);
  std::string linkTypeName;
  if (!isEthernetCapture(run.logger, handle, linkTypeName)) {
    run.shutdown.request(RunEnd::cannotCapture("the interface " + deviceName + " is not Ethernet : " + linkTypeName));
    return;
  }

  // The count of delivered packets is passed along with the callback that receives them. Its
  // beforeOpen part stays 0, since this is the first handle of the run.
  const TrialRead trial =
      trialRead(capture.captureHandle, handle, run.clock, run.settings.TestPacketsCount, &onPacket<RunClock>,
                reinterpret_cast<u_char*>(&state), DeliveredCount{state.deliveredPackets});
  // The number may be -1 for a failed read. Only 0 is taken below as a silent interface, so -1
  // does not end the run here.
  QVT_LOG(run.logger, LogLevel::Info, "PRODUCER", "initPacketCapture",
          "Number of packets dispatched is : ", trial.dispatched);
  if (!trial.blockingRestored) {
    // The packet loop would spin without ever waiting.
    QVT_LOG(run.logger, LogLevel::Error, "PRODUCER", "initPacketCapture",
            "Error setting the capture back to waiting reads : ", trial.blockingError);
    run.shutdown.request(
        RunEnd::cannotCapture("the capture of " + deviceName + " cannot wait for packets : " + trial.blockingError));
    return;
  }
  // A trial read cut short by a stop proves nothing about the interface.
  if (trial.dispatched == 0 && !trial.interrupted) {
    QVT_LOG(run.logger, LogLevel::Error, "PRODUCER", "initPacketCapture",
            "No packets received in the selected NIC : ", deviceName);
    run.shutdown.request(RunEnd::cannotCapture("no packets received on the interface " + deviceName + "."));
  }
}

}  // namespace qvt
