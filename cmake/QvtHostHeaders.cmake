# Header-only libraries for a build whose compiler must not see this machine's headers (the
# Windows cross-build, the portable Linux build): each one's own folder is shown, nothing else.
# robin-map and CLI11 are plain C++, xxHash plain C (used inline, XXH_INLINE_ALL), for any target.
set(_qvt_host_include ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${_qvt_host_include})
find_path(QVT_HOST_ROBIN_MAP_INCLUDE tsl/robin_map.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(CREATE_LINK ${QVT_HOST_ROBIN_MAP_INCLUDE}/tsl ${_qvt_host_include}/tsl SYMBOLIC)
find_path(QVT_HOST_XXHASH_INCLUDE xxhash.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(CREATE_LINK ${QVT_HOST_XXHASH_INCLUDE}/xxhash.h ${_qvt_host_include}/xxhash.h SYMBOLIC)
set(TSL_ROBIN_MAP_INCLUDE ${_qvt_host_include})
set(XXHASH_INCLUDE ${_qvt_host_include})
if(NOT WIN32)
  find_path(QVT_HOST_CLI11_INCLUDE CLI/CLI.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH REQUIRED)
  file(CREATE_LINK ${QVT_HOST_CLI11_INCLUDE}/CLI ${_qvt_host_include}/CLI SYMBOLIC)
  set(CLI11_INCLUDE ${_qvt_host_include} CACHE PATH "CLI11's headers" FORCE)
endif()
