#include "platform/work_files.hpp"

#include <filesystem>
#include <system_error>

#include "platform/file_open.hpp"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qvt::platform {

void removeTreeWithoutFollowingLinks(const std::string& utf8Path) {
  std::string path = utf8Path;
  // A trailing separator would make the system resolve a final link to its target.
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
  const std::filesystem::path target = pathFromUtf8(path);
  std::error_code ignored;
  const std::filesystem::file_status status = std::filesystem::symlink_status(target, ignored);
  if (std::filesystem::is_symlink(status)) {
    std::filesystem::remove(target, ignored);
    return;
  }
  std::filesystem::remove_all(target, ignored);
}

#if defined(_WIN32)
void makeWorkFolder(const std::string& utf8Path) {
  std::error_code ignored;
  std::filesystem::create_directory(pathFromUtf8(utf8Path), ignored);
}

std::FILE* createStatisticsFile(const std::string& utf8Path) { return openSharedFile(utf8Path, "w"); }
#else
namespace {
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
}  // namespace

void makeWorkFolder(const std::string& utf8Path) {
  mkdir(utf8Path.c_str(), kFolderMode);
  // The umask may have taken bits away; the mode is set on the folder itself, never through a link.
  const int folder = open(utf8Path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return;
  fchmod(folder, kFolderMode);
  close(folder);
}

std::FILE* createStatisticsFile(const std::string& utf8Path) {
  unlink(utf8Path.c_str());
  const int file = open(utf8Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (file < 0) return nullptr;
  fchmod(file, kFileMode);
  std::FILE* stream = fdopen(file, "w");
  if (!stream) close(file);
  return stream;
}
#endif

}  // namespace qvt::platform
