# What the cross-build for Windows needs in place of the Linux build's system packages.

# wpcap.dll is loaded at run time (src/platform/capture_library.cpp): nothing to link, and the
# tests' link to libpcap on Linux stays as it is.
add_library(PkgConfig::PCAP INTERFACE IMPORTED)

include(QvtHostHeaders)

# No benchmark library is built for Windows.
set(QVT_BUILD_BENCH OFF CACHE BOOL "Build the benchmarks" FORCE)

# Test executables are listed at test time, under Wine, not at build time: the build needs no Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
