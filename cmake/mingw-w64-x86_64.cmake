# Cross-builds QvtEngine.dll for 64-bit Windows with Debian's MinGW-w64 and runs its tests under Wine.
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The -posix compilers: the win32 thread model of the unsuffixed ones has no std::thread or std::mutex.
set(QVT_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QVT_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QVT_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QVT_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QVT_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Plain -static: the C++ runtime, libgcc and winpthreads go into every binary, which then imports
# only Windows' own DLLs (-static-libstdc++ -static-libgcc still leaves libwinpthread-1.dll).
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
set(CMAKE_SHARED_LINKER_FLAGS_INIT -static)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -static)

# ctest runs every test executable through Wine, in a prefix of this build tree's own.
get_filename_component(_qvt_wine_run ${CMAKE_CURRENT_LIST_DIR}/../tests/windows/wine-run ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${_qvt_wine_run} ${CMAKE_BINARY_DIR}/wine-prefix)
