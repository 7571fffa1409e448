// Opening files by UTF-8 path, shared with other processes (the log is read and rotated by others).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace qvt::platform {

// A path from UTF-8 text: on Windows the narrow form would mean the ANSI code page.
std::filesystem::path pathFromUtf8(const std::string& utf8);

// fopen with the given mode ("a", "w", "rb"), allowing other readers and writers meanwhile.
std::FILE* openSharedFile(const std::string& utf8Path, const char* mode);

// Opens a regular file (or a link to one) for reading in binary mode, shared like openSharedFile.
// Null for anything else, without waiting: opening a FIFO would wait for a writer for ever, and a
// folder reads as empty.
std::FILE* openRegularFileForReading(const std::string& utf8Path);

}  // namespace qvt::platform
