// Opening the interface of a run: the buffer, the skip-protocol filter and the trial read.
#pragma once

#include <string>

#include "capture/buffer_ladder.hpp"
#include "capture/capture_stage.hpp"
#include "capture/producer.hpp"
#include "logging/logger.hpp"
#include "platform/pcap_api.hpp"
#include "run/run_context.hpp"

namespace qvt {

// Installs the filter that keeps the protocols of `skipProtocols` out of the capture. A filter
// that does not compile or install leaves the capture unfiltered, after one WARNING record.
void installSkipFilter(Logger& logger, pcap_t* handle, const std::string& skipProtocols);

// Opens `deviceName` with the largest buffer it takes and the skip-protocol filter, with their
// records; the handle, owned by the caller, or null with the library's text when the device
// cannot be used.
pcap_t* openInterface(RunContext& run, const std::string& deviceName, UnusableDeviceRecord unusable,
                      std::string& errorText);

// Only Ethernet frames are analysed: any other link type is an ERROR record naming it, and false.
bool isEthernetCapture(Logger& logger, pcap_t* handle, std::string& linkTypeName);

// Opens `deviceName` and publishes its handle in capture.captureHandle. When the capture library
// cannot be loaded, the interface cannot be used, is not Ethernet or the trial read finds no
// packet, the run cannot capture (a request of RunEndKind::CannotCapture, which ends the run in order). The
// trial read's packets go to the producer's state like every later packet. A stop request before the open leaves the
// interface closed; one during the trial read ends it early.
void initPacketCapture(RunContext& run, CaptureStage& capture, const std::string& deviceName,
                       ProducerState<RunClock>& state);

}  // namespace qvt
