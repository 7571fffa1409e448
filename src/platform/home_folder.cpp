/*
 * Cuts the home folder out of the start argument by text alone, tests on disk whether a path can
 * serve as one, and words the outcome for a message. The cut never touches the file system, so a
 * folder it yields may still be empty or absent. The check reports through its result and changes
 * nothing on disk.
 */
#include "platform/home_folder.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "platform/file_open.hpp"

namespace qvt::platform {

HomeFolder cutHomeFolder(std::string_view argument, ArgumentForm form) {
  const std::size_t cut = form == ArgumentForm::Windows ? argument.rfind('\\') : argument.find_last_of("/\\");
  HomeFolder home;
  if (cut != std::string_view::npos) {
    // The separator stays in the prefix, so file names can be appended directly: `C:\data\7` gives
    // `C:\data\`, and `path` becomes `C:/data/`.
    home.winPath.assign(argument.substr(0, cut + 1));
  }
  home.path = home.winPath;
  std::replace(home.path.begin(), home.path.end(), '\\', '/');
  return home;
}

HomeProblem checkHomeFolder(std::string_view utf8Path) {
  if (utf8Path.empty()) return HomeProblem::Empty;
  // The JVM hands a NUL over as the two bytes C0 80.
  if (utf8Path.find('\0') != std::string_view::npos || utf8Path.find("\xC0\x80") != std::string_view::npos) {
    return HomeProblem::HoldsNul;
  }
  // "file/" is a file that is not a folder, not a missing one. A root ("/", "C:\\") stays whole.
  std::string_view folder = utf8Path;
  // `a/b//` becomes `a/b`; the size test keeps `/`, the colon test keeps `C:\`.
  while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\') && folder[folder.size() - 2] != ':') {
    folder.remove_suffix(1);
  }
  std::error_code error;
  // Follows links, so a link to a folder passes; the error argument keeps a failed query from
  // throwing.
  const std::filesystem::file_status status = std::filesystem::status(pathFromUtf8(std::string(folder)), error);
  if (std::filesystem::is_directory(status)) return HomeProblem::None;
  // Must precede the last return: absence may also set `error`, and would then count as
  // Unreachable.
  if (status.type() == std::filesystem::file_type::not_found || error == std::errc::no_such_file_or_directory ||
      error == std::errc::not_a_directory) {
    return HomeProblem::Missing;
  }
  return error ? HomeProblem::Unreachable : HomeProblem::NotAFolder;
}

const char* homeProblemText(HomeProblem problem) {
  switch (problem) {
    case HomeProblem::None:
      return "a usable home folder";
    case HomeProblem::Empty:
      return "no home folder given";
    case HomeProblem::HoldsNul:
      return "a home folder name that holds a NUL character";
    case HomeProblem::Missing:
      return "no such home folder";
    case HomeProblem::NotAFolder:
      return "not a folder";
    case HomeProblem::Unreachable:
      return "home folder that cannot be reached";
  }
  // Reached only by a value outside the enumerators.
  return "unusable home folder";
}

}  // namespace qvt::platform
