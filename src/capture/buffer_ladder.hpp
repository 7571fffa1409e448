// The capture buffer: the largest of 256, 128, 64, 32, 16 and 8 MiB that the driver takes, with a
// record for every size refused. Written against any opener with the shape of
// platform::CaptureOpener, so that the records can be checked without a driver that refuses.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "logging/logger.hpp"
#include "platform/capture_device.hpp"

namespace qvt {

inline constexpr std::array<std::int32_t, 6> kCaptureBufferSizes = {256 * 1048576, 128 * 1048576, 64 * 1048576,
                                                                    32 * 1048576,  16 * 1048576,  8 * 1048576};

enum class OpenResult { Opened, DeviceUnusable };

// Whether a device that cannot be used gets its record here: tries to open the interface again
// report their failures themselves, at most once a minute.
enum class UnusableDeviceRecord { Log, Quiet };

template <typename Opener>
OpenResult openWithBufferLadder(Logger& logger, std::string_view deviceName, Opener& opener,
                                UnusableDeviceRecord unusable = UnusableDeviceRecord::Log) {
  const auto deviceUnusable = [&] {
    if (unusable == UnusableDeviceRecord::Log) {
      QVT_LOG(logger, LogLevel::Info, "PRODUCER", "initPacketCapture", "NIC selected is : ", deviceName,
              ", error buffer is : ", opener.errorText());
    }
    return OpenResult::DeviceUnusable;
  };
  for (const std::int32_t size : kCaptureBufferSizes) {
    switch (opener.openWithBuffer(size)) {
      case platform::BufferOutcome::Taken:
        QVT_LOG(logger, LogLevel::Info, "PRODUCER", "initPacketCapture", "Buffer size is set to : ", size, " bytes.");
        QVT_LOG(logger, LogLevel::Info, "PRODUCER", "initPacketCapture", "Buffer set successfully.");
        return OpenResult::Opened;
      case platform::BufferOutcome::Refused:
        QVT_LOG(logger, LogLevel::Warning, "PRODUCER", "initPacketCapture",
                "Error setting buffer size: ", opener.errorText());
        break;
      case platform::BufferOutcome::DeviceUnusable:
        return deviceUnusable();
    }
  }
  QVT_LOG(logger, LogLevel::Warning, "PRODUCER", "initPacketCapture",
          "Buffer couldn't be set. Proceeding without buffer.");
  if (opener.openWithDefaultBuffer()) return OpenResult::Opened;
  return deviceUnusable();
}

}  // namespace qvt
