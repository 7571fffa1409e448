// A folder held open for a run, and the files and folders under it reached relative to it. The
// home folder is often writable by a less trusted user than the exporter: a link planted in one
// of its places, or a folder swapped while a run goes on, must never turn the exporter's writes
// and removals into writes and removals elsewhere. So no entry below a held folder is reached
// through a symbolic link (on Windows: a reparse point), and the held folder itself stays the
// one that was opened, whatever is renamed meanwhile.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace qvt::platform {

// What stands at a name of a held folder, without following it.
enum class EntryKind : std::uint8_t { Missing, Folder, File, Link, Other };

// Why an entry was not opened.
enum class OpenRefusal : std::uint8_t {
  None,
  Missing,
  Link,         // a symbolic link (a reparse point): never followed
  NotAFolder,   // a folder was asked for
  NotAFile,     // a regular file was asked for (a FIFO, a device, a folder)
  LinkedFile,   // a regular file with more than one name: a hard link to a file elsewhere
  SystemError,  // errorText says why
};

// "a symbolic link", "not a regular file" ...: for the record that names the entry.
std::string_view refusalText(OpenRefusal refusal);

class HeldFolder {
 public:
  HeldFolder() = default;
  ~HeldFolder() { close(); }
  HeldFolder(HeldFolder&& other) noexcept;
  HeldFolder& operator=(HeldFolder&& other) noexcept;
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // The folder at `utf8Path`, the home as its caller named it: links on the way to it are the
  // caller's and are followed. An empty path is the current folder.
  static HeldFolder open(const std::string& utf8Path, OpenRefusal& refusal);
  // The folder at `utf8Path` whose last component is never a link: the parent is opened as
  // `open` does, the last component relative to it.
  static HeldFolder openLastComponent(const std::string& utf8Path, OpenRefusal& refusal);

  bool isOpen() const;
  void close();
  // The system's reason for the last SystemError of this folder's calls.
  const std::string& errorText() const { return errorText_; }

  EntryKind entryKind(std::string_view name) const;

  // The folder `name` below this one, never through a link.
  HeldFolder openFolder(std::string_view name, OpenRefusal& refusal) const;
  // Makes the folder `name` with mode 0755 whatever the umask; an existing folder is left as it
  // is. False when it cannot be made (a link or a file stands there, say).
  bool makeFolder(std::string_view name) const;
  // Removes the entry `name`: a link or a file is removed itself; a folder with everything in
  // it, each link in it as an entry, never what it points to. Errors are ignored.
  void removeTree(std::string_view name) const;

  // Opens the regular file `name` for appending, creating it with mode 0644 whatever the umask
  // when it is missing. A link, anything but a regular file, or a file with other names (a hard
  // link) is refused. Never waits (a FIFO is refused at once).
  std::FILE* openAppend(std::string_view name, OpenRefusal& refusal) const;
  // Opens `name` for reading and writing (for reading only when it may not be written), created
  // with mode 0644 when missing, refused as openAppend refuses. The descriptor (POSIX) or handle (Windows) is handed
  // out in `handle`.
  bool openReadWrite(std::string_view name, OpenRefusal& refusal, std::intptr_t& handle) const;
  // A fresh file `name` for writing, mode 0644: whatever stood there (a link, a hard link to
  // another file) is unlinked first, and the file is created exclusively.
  std::FILE* createFresh(std::string_view name, OpenRefusal& refusal) const;
  // Removes the file or link `name` itself. False when nothing was removed.
  bool removeFile(std::string_view name) const;

 private:
#if defined(_WIN32)
  void* handle_ = nullptr;  // the folder, held open
  std::wstring path_;       // its path, without a final separator: children are checked by it
#else
  int descriptor_ = -1;
#endif
  mutable std::string errorText_;
};

}  // namespace qvt::platform
