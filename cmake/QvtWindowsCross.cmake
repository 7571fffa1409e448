# What the cross-build for Windows needs in place of the Linux build's system packages.

# wpcap.dll is loaded at run time (src/platform/windows_pcap_loader.cpp): nothing to link, and the
# capture code's link to the library stays as it is on Linux.
add_library(PkgConfig::PCAP INTERFACE IMPORTED)

# robin-map is header-only and the same for every target, but it lives among the build machine's
# headers, which must not be on the cross compiler's search path: only its own folder is shown.
find_path(QVT_HOST_ROBIN_MAP_INCLUDE tsl/robin_map.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(TSL_ROBIN_MAP_INCLUDE ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${TSL_ROBIN_MAP_INCLUDE})
file(CREATE_LINK ${QVT_HOST_ROBIN_MAP_INCLUDE}/tsl ${TSL_ROBIN_MAP_INCLUDE}/tsl SYMBOLIC)

# xxHash is used header-only (XXH_INLINE_ALL) and is plain C for any target: its one header is
# shown to the cross compiler the same way.
find_path(QVT_HOST_XXHASH_INCLUDE xxhash.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
set(XXHASH_INCLUDE ${CMAKE_BINARY_DIR}/cross-include)
file(CREATE_LINK ${QVT_HOST_XXHASH_INCLUDE}/xxhash.h ${XXHASH_INCLUDE}/xxhash.h SYMBOLIC)

# No benchmark library is built for Windows.
set(QVT_BUILD_BENCH OFF CACHE BOOL "Build the benchmarks" FORCE)

# Test executables are listed at test time, under Wine, not at build time: the build needs no Wine.
set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
