#include "platform/held_folder.hpp"

#include <system_error>
#include <utility>

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <vector>

#include "platform/file_open.hpp"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>
#endif

namespace qvt::platform {

std::string_view refusalText(OpenRefusal refusal) {
  switch (refusal) {
    case OpenRefusal::None:
      return "opened";
    case OpenRefusal::Missing:
      return "missing";
    case OpenRefusal::Link:
      return "a symbolic link, not followed";
    case OpenRefusal::NotAFolder:
      return "not a folder";
    case OpenRefusal::NotAFile:
      return "not a regular file";
    case OpenRefusal::LinkedFile:
      return "a file with other names (a hard link), not written";
    case OpenRefusal::SystemError:
      return "not usable";
  }
  return "not usable";
}

namespace {

// The parent folder and the last component of a path; a trailing separator is not a component.
std::pair<std::string, std::string> splitLast(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  const std::size_t cut = path.find_last_of("/\\");
  if (cut == std::string::npos) return {std::string(), path};
  return {path.substr(0, cut == 0 ? 1 : cut), path.substr(cut + 1)};
}

}  // namespace

HeldFolder HeldFolder::openLastComponent(const std::string& utf8Path, OpenRefusal& refusal) {
  const auto [parentPath, name] = splitLast(utf8Path);
  HeldFolder parent = open(parentPath, refusal);
  if (!parent.isOpen()) return parent;
  HeldFolder folder = parent.openFolder(name, refusal);
  if (!folder.isOpen()) folder.errorText_ = parent.errorText_;
  return folder;
}

#if !defined(_WIN32)

namespace {
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

std::string systemText(int error) { return std::generic_category().message(error); }

// A name of this folder: one component, never "..", never empty.
bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The checks every file of ours passes once opened: a regular file with no other name.
OpenRefusal checkOpenedFile(int descriptor, std::string& errorText) {
  struct stat info {};
  if (fstat(descriptor, &info) != 0) {
    errorText = systemText(errno);
    return OpenRefusal::SystemError;
  }
  if (!S_ISREG(info.st_mode)) return OpenRefusal::NotAFile;
  if (info.st_nlink > 1) return OpenRefusal::LinkedFile;
  return OpenRefusal::None;
}

OpenRefusal refusalOfErrno(int error, std::string& errorText) {
  if (error == ELOOP) return OpenRefusal::Link;
  if (error == ENOENT) return OpenRefusal::Missing;
  if (error == ENOTDIR) return OpenRefusal::NotAFolder;
  if (error == ENXIO) return OpenRefusal::NotAFile;  // a FIFO without a reader, a socket
  errorText = systemText(error);
  return OpenRefusal::SystemError;
}

void clearNonBlocking(int descriptor) {
  const int flags = fcntl(descriptor, F_GETFL);
  if (flags >= 0) fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
}

// Removes everything in the open folder `folder`, each entry relative to it: a link or a file is
// unlinked itself, a folder is opened without following and emptied first. The depth is bounded,
// so that a tree made to be deep cannot exhaust the stack.
void emptyFolder(int folder, int depth) {
  if (depth > 64) return;
  const int listing = dup(folder);
  if (listing < 0) return;
  DIR* entries = fdopendir(listing);
  if (!entries) {
    ::close(listing);
    return;
  }
  std::vector<std::string> names;
  // The stream is this call's own: readdir is safe on it.
  while (const dirent* entry = readdir(entries)) {  // NOLINT(concurrency-mt-unsafe)
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    if (names.size() > 100000) break;
  }
  closedir(entries);
  for (const std::string& name : names) {
    if (unlinkat(folder, name.c_str(), 0) == 0) continue;
    const int child = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) continue;
    emptyFolder(child, depth + 1);
    ::close(child);
    unlinkat(folder, name.c_str(), AT_REMOVEDIR);
  }
}
}  // namespace

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : descriptor_(std::exchange(other.descriptor_, -1)), errorText_(std::move(other.errorText_)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    close();
    descriptor_ = std::exchange(other.descriptor_, -1);
    errorText_ = std::move(other.errorText_);
  }
  return *this;
}

bool HeldFolder::isOpen() const { return descriptor_ >= 0; }

void HeldFolder::close() {
  if (descriptor_ >= 0) ::close(descriptor_);
  descriptor_ = -1;
}

HeldFolder HeldFolder::open(const std::string& utf8Path, OpenRefusal& refusal) {
  HeldFolder folder;
  const char* path = utf8Path.empty() ? "." : utf8Path.c_str();
  folder.descriptor_ = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  refusal = folder.descriptor_ >= 0 ? OpenRefusal::None : refusalOfErrno(errno, folder.errorText_);
  return folder;
}

EntryKind HeldFolder::entryKind(std::string_view name) const {
  if (!isOpen() || !isPlainName(name)) return EntryKind::Missing;
  struct stat info {};
  if (fstatat(descriptor_, std::string(name).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::Missing;
  if (S_ISLNK(info.st_mode)) return EntryKind::Link;
  if (S_ISDIR(info.st_mode)) return EntryKind::Folder;
  if (S_ISREG(info.st_mode)) return EntryKind::File;
  return EntryKind::Other;
}

HeldFolder HeldFolder::openFolder(std::string_view name, OpenRefusal& refusal) const {
  HeldFolder folder;
  if (!isOpen() || !isPlainName(name)) {
    refusal = OpenRefusal::Missing;
    return folder;
  }
  folder.descriptor_ = openat(descriptor_, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder.descriptor_ >= 0) {
    refusal = OpenRefusal::None;
    return folder;
  }
  const int error = errno;
  // O_NOFOLLOW with O_DIRECTORY reports a link to a folder as "not a folder" on some systems.
  refusal =
      (error == ENOTDIR && entryKind(name) == EntryKind::Link) ? OpenRefusal::Link : refusalOfErrno(error, errorText_);
  return folder;
}

bool HeldFolder::makeFolder(std::string_view name) const {
  if (!isOpen() || !isPlainName(name)) return false;
  const std::string entry(name);
  mkdirat(descriptor_, entry.c_str(), kFolderMode);
  // The umask may have taken bits away; the mode is set on the folder itself, never through a link.
  const int folder = openat(descriptor_, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return false;
  fchmod(folder, kFolderMode);
  ::close(folder);
  return true;
}

void HeldFolder::removeTree(std::string_view name) const {
  if (!isOpen() || !isPlainName(name)) return;
  const std::string entry(name);
  if (unlinkat(descriptor_, entry.c_str(), 0) == 0) return;
  const int folder = openat(descriptor_, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  emptyFolder(folder, 0);
  ::close(folder);
  unlinkat(descriptor_, entry.c_str(), AT_REMOVEDIR);
}

bool HeldFolder::openReadWrite(std::string_view name, OpenRefusal& refusal, std::intptr_t& handle) const {
  handle = -1;
  if (!isOpen() || !isPlainName(name)) {
    refusal = OpenRefusal::Missing;
    return false;
  }
  const std::string entry(name);
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int file = openat(descriptor_, entry.c_str(), kFlags);
  if (file < 0 && errno == ENOENT) {
    file = openat(descriptor_, entry.c_str(), kFlags | O_CREAT | O_EXCL, kFileMode);
    if (file >= 0) fchmod(file, kFileMode);
  }
  // A file that may be read but not written (a read-only home) is opened for reading.
  if (file < 0 && (errno == EACCES || errno == EROFS)) {
    file = openat(descriptor_, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  if (file < 0) {
    refusal = refusalOfErrno(errno, errorText_);
    return false;
  }
  refusal = checkOpenedFile(file, errorText_);
  if (refusal != OpenRefusal::None) {
    ::close(file);
    return false;
  }
  clearNonBlocking(file);
  handle = file;
  return true;
}

std::FILE* HeldFolder::openAppend(std::string_view name, OpenRefusal& refusal) const {
  if (!isOpen() || !isPlainName(name)) {
    refusal = OpenRefusal::Missing;
    return nullptr;
  }
  const std::string entry(name);
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int file = openat(descriptor_, entry.c_str(), kFlags);
  if (file < 0 && errno == ENOENT) {
    file = openat(descriptor_, entry.c_str(), kFlags | O_CREAT | O_EXCL, kFileMode);
    if (file >= 0) fchmod(file, kFileMode);
  }
  if (file < 0) {
    refusal = refusalOfErrno(errno, errorText_);
    return nullptr;
  }
  refusal = checkOpenedFile(file, errorText_);
  if (refusal != OpenRefusal::None) {
    ::close(file);
    return nullptr;
  }
  clearNonBlocking(file);
  std::FILE* stream = fdopen(file, "a");
  if (!stream) {
    errorText_ = systemText(errno);
    refusal = OpenRefusal::SystemError;
    ::close(file);
  }
  return stream;
}

std::FILE* HeldFolder::createFresh(std::string_view name, OpenRefusal& refusal) const {
  if (!isOpen() || !isPlainName(name)) {
    refusal = OpenRefusal::Missing;
    return nullptr;
  }
  const std::string entry(name);
  unlinkat(descriptor_, entry.c_str(), 0);
  const int file = openat(descriptor_, entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (file < 0) {
    // EEXIST: someone made the name again in between; it is not written through.
    refusal = errno == EEXIST ? OpenRefusal::Link : refusalOfErrno(errno, errorText_);
    return nullptr;
  }
  fchmod(file, kFileMode);
  std::FILE* stream = fdopen(file, "w");
  if (!stream) {
    errorText_ = systemText(errno);
    refusal = OpenRefusal::SystemError;
    ::close(file);
    return nullptr;
  }
  refusal = OpenRefusal::None;
  return stream;
}

bool HeldFolder::removeFile(std::string_view name) const {
  if (!isOpen() || !isPlainName(name)) return false;
  return unlinkat(descriptor_, std::string(name).c_str(), 0) == 0;
}

#else  // Windows

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string windowsText(DWORD error) {
  char text[256] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                                      text, sizeof text, nullptr);
  std::string result(text, length);
  while (!result.empty() && (result.back() == '\n' || result.back() == '\r')) result.pop_back();
  return result.empty() ? "error " + std::to_string(error) : result;
}

bool isPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string_view::npos;
}

OpenRefusal refusalOfError(DWORD error, std::string& errorText) {
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return OpenRefusal::Missing;
  errorText = windowsText(error);
  return OpenRefusal::SystemError;
}

// The entry's attributes, without following a reparse point; INVALID_FILE_ATTRIBUTES when missing.
DWORD attributesOf(const std::wstring& path) { return GetFileAttributesW(path.c_str()); }

EntryKind kindOf(DWORD attributes) {
  if (attributes == INVALID_FILE_ATTRIBUTES) return EntryKind::Missing;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return EntryKind::Link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::Folder;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::Other;
  return EntryKind::File;
}

// A handle of the entry itself (a reparse point is opened, never followed), checked on the
// handle: what was opened is what is checked.
HANDLE openEntry(const std::wstring& path, DWORD access, DWORD disposition, DWORD extraFlags) {
  return CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | extraFlags, nullptr);
}

OpenRefusal checkOpenedFile(HANDLE file, std::string& errorText) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) {
    errorText = windowsText(GetLastError());
    return OpenRefusal::SystemError;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return OpenRefusal::Link;
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) return OpenRefusal::NotAFile;
  if (GetFileType(file) != FILE_TYPE_DISK) return OpenRefusal::NotAFile;
  if (info.nNumberOfLinks > 1) return OpenRefusal::LinkedFile;
  return OpenRefusal::None;
}

std::FILE* streamOf(HANDLE file, int flags, const char* mode) {
  const int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(file), flags);
  if (descriptor < 0) {
    CloseHandle(file);
    return nullptr;
  }
  std::FILE* stream = _fdopen(descriptor, mode);
  if (!stream) _close(descriptor);
  return stream;
}

void emptyFolder(const std::wstring& folder, int depth) {
  if (depth > 64) return;
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  std::vector<std::pair<std::wstring, DWORD> > entries;
  do {
    const std::wstring name = found.cFileName;
    if (name != L"." && name != L"..") entries.emplace_back(name, found.dwFileAttributes);
  } while (entries.size() <= 100000 && FindNextFileW(search, &found));
  FindClose(search);
  for (const auto& [name, attributes] : entries) {
    const std::wstring path = folder + L"\\" + name;
    if (attributes & FILE_ATTRIBUTE_READONLY)
      SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      // A junction or a folder link is removed itself; its target is never entered.
      if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) emptyFolder(path, depth + 1);
      RemoveDirectoryW(path.c_str());
    } else {
      DeleteFileW(path.c_str());
    }
  }
}

}  // namespace

HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      path_(std::move(other.path_)),
      errorText_(std::move(other.errorText_)) {}

HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
    errorText_ = std::move(other.errorText_);
  }
  return *this;
}

bool HeldFolder::isOpen() const { return handle_ != nullptr; }

void HeldFolder::close() {
  if (handle_) CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  path_.clear();
}

HeldFolder HeldFolder::open(const std::string& utf8Path, OpenRefusal& refusal) {
  HeldFolder folder;
  std::wstring path = utf8Path.empty() ? std::wstring(L".") : pathFromUtf8(utf8Path).wstring();
  while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
  HANDLE handle = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    refusal = refusalOfError(GetLastError(), folder.errorText_);
    return folder;
  }
  folder.handle_ = handle;
  folder.path_ = path;
  refusal = OpenRefusal::None;
  return folder;
}

EntryKind HeldFolder::entryKind(std::string_view name) const {
  if (!isOpen() || !isPlainName(name)) return EntryKind::Missing;
  return kindOf(attributesOf(path_ + L"\\" + pathFromUtf8(std::string(name)).wstring()));
}

HeldFolder HeldFolder::openFolder(std::string_view name, OpenRefusal& refusal) const {
  HeldFolder folder;
  if (!isOpen() || !isPlainName(name)) {
    refusal = OpenRefusal::Missing;
    return folder;
  }
  const std::wstring path = path_ + L"\\" + pathFromUtf8(std::string(name)).wstring();
  HANDLE handle = CreateFileW(path.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    refusal = refusalOfError(GetLastError(), errorText_);
    return folder;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    errorText_ = windowsText(GetLastError());
    CloseHandle(handle);
    refusal = OpenRefusal::SystemError;
    return folder;
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    CloseHandle(handle);
    refusal = OpenRefusal::Link;
    return folder;
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(handle);
    refusal = OpenRefusal::NotAFolder;
    return folder;
  }
  folder.handle_ = handle;
  folder.path_ = path;
  refusal = OpenRefusal::None;
  return folder;
}

bool HeldFolder::makeFolder(std::string_view name) const {
  if (!isOpen() || !isPlainName(name)) return false;
  const std::wstring path = path_ + L"\\" + pathFromUtf8(std::string(name)).wstring();
  CreateDirectoryW(path.c_str(), nullptr);
  return kindOf(attributesOf(path)) == EntryKind::Folder;
}

void HeldFolder::removeTree(std::string_view name) const {
  if (!isOpen() || !isPlainName(name)) return;
  const std::wstring path = path_ + L"\\" + pathFromUtf8(std::string(name)).wstring();
  const DWORD attributes = attributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  if (attributes & FILE_ATTRIBUTE_READONLY)
    SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) emptyFolder(path, 0);
    RemoveDirectoryW(path.c_str());
  } else {
    DeleteFileW(path.c_str());
  }
}

bool HeldFolder::openReadWrite(std::string_view name, OpenRefusal& refusal, std::intptr_t& handle) const {
  handle = -1;
  if (!isOpen() || !isPlainName(name)) {
    refusal = OpenRefusal::Missing;
    return false;
  }
  const std::wstring path = path_ + L"\\" + pathFromUtf8(std::string(name)).wstring();
  HANDLE file = openEntry(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, 0);
  if (file == INVALID_HANDLE_VALUE) {
    refusal = refusalOfError(GetLastError(), errorText_);
    return false;
  }
  refusal = checkOpenedFile(file, errorText_);
  if (refusal != OpenRefusal::None) {
    CloseHandle(file);
    return false;
  }
  handle = reinterpret_cast<std::intptr_t>(file);
  return true;
}

std::FILE* HeldFolder::openAppend(std::string_view name, OpenRefusal& refusal) const {
  if (!isOpen() || !isPlainName(name)) {
    refusal = OpenRefusal::Missing;
    return nullptr;
  }
  const std::wstring path = path_ + L"\\" + pathFromUtf8(std::string(name)).wstring();
  HANDLE file = openEntry(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, OPEN_ALWAYS, 0);
  if (file == INVALID_HANDLE_VALUE) {
    refusal = refusalOfError(GetLastError(), errorText_);
    return nullptr;
  }
  refusal = checkOpenedFile(file, errorText_);
  if (refusal != OpenRefusal::None) {
    CloseHandle(file);
    return nullptr;
  }
  std::FILE* stream = streamOf(file, _O_APPEND | _O_WRONLY, "a");
  if (!stream) refusal = OpenRefusal::SystemError;
  return stream;
}

std::FILE* HeldFolder::createFresh(std::string_view name, OpenRefusal& refusal) const {
  if (!isOpen() || !isPlainName(name)) {
    refusal = OpenRefusal::Missing;
    return nullptr;
  }
  const std::wstring path = path_ + L"\\" + pathFromUtf8(std::string(name)).wstring();
  const DWORD attributes = attributesOf(path);
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      RemoveDirectoryW(path.c_str());
    } else {
      DeleteFileW(path.c_str());
    }
  }
  HANDLE file = openEntry(path, GENERIC_WRITE, CREATE_NEW, 0);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    refusal = error == ERROR_FILE_EXISTS ? OpenRefusal::Link : refusalOfError(error, errorText_);
    return nullptr;
  }
  std::FILE* stream = streamOf(file, _O_WRONLY | _O_TEXT, "w");
  refusal = stream ? OpenRefusal::None : OpenRefusal::SystemError;
  return stream;
}

bool HeldFolder::removeFile(std::string_view name) const {
  if (!isOpen() || !isPlainName(name)) return false;
  const std::wstring path = path_ + L"\\" + pathFromUtf8(std::string(name)).wstring();
  const DWORD attributes = attributesOf(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  // A folder link (a junction) is removed as a folder entry, never entered.
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return RemoveDirectoryW(path.c_str()) != 0;
  }
  return DeleteFileW(path.c_str()) != 0;
}

#endif

}  // namespace qvt::platform
