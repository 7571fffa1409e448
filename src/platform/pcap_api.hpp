// The one door to the packet-capture library: capture code includes this header, never the
// library's own, so that the Windows build can put its run-time loaded wpcap.dll behind it.
#pragma once

#if defined(_WIN32)
// TODO: declarations of the few wpcap.dll types and functions used, resolved with
// LoadLibrary/GetProcAddress when the library is loaded.
#error "the wpcap.dll loader is not part of this build yet"
#else
#include <pcap/pcap.h>
#endif
