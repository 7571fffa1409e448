// The one door to the packet-capture library: capture code includes this header, never the
// library's own, so that the Windows build can put its run-time loaded wpcap.dll behind it.
#pragma once

#if defined(_WIN32)
#include "platform/wpcap_api.hpp"
#else
#include <pcap/pcap.h>
#endif
