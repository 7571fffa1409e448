/*
 * Checks how an interface name becomes the name handed to the capture library: prefixed for the
 * NPF driver, unchanged in the plain form.
 */
#include <gtest/gtest.h>

#include "platform/capture_device.hpp"

namespace qvt {
namespace {

TEST(CaptureDeviceName, NpfDriverPrefixesInterfaceName) {
  EXPECT_EQ(platform::captureDeviceName("{4D36E972-E325-11CE-BFC1-08002BE10318}", platform::DeviceNameForm::NpfDriver),
            "\\Device\\NPF_{4D36E972-E325-11CE-BFC1-08002BE10318}");
  // An empty name is not rejected; the bare prefix comes back.
  EXPECT_EQ(platform::captureDeviceName("", platform::DeviceNameForm::NpfDriver), "\\Device\\NPF_");
}

TEST(CaptureDeviceName, PlainFormIsInterfaceNameItself) {
  EXPECT_EQ(platform::captureDeviceName("eth0", platform::DeviceNameForm::Plain), "eth0");
  EXPECT_EQ(platform::captureDeviceName("", platform::DeviceNameForm::Plain), "");
}

#if !defined(_WIN32)
// Leaves out the form argument to check the platform's default.
TEST(CaptureDeviceName, LinuxUsesPlainForm) { EXPECT_EQ(platform::captureDeviceName("veth0"), "veth0"); }
#endif

}  // namespace
}  // namespace qvt
