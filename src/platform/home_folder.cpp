/*
 * Splits the start argument at its last separator and keeps the folder in two spellings.
 */
#include "platform/home_folder.hpp"

#include <algorithm>

namespace qvt::platform {

HomeFolder cutHomeFolder(std::string_view argument, ArgumentForm form) {
  const std::size_t cut = form == ArgumentForm::Windows ? argument.rfind('\\') : argument.find_last_of("/\\");
  HomeFolder home;
  if (cut != std::string_view::npos) {
    // The separator stays: "D:\qvt\12" is cut at 6, giving "D:\qvt\" and later "D:/qvt/".
    home.winPath.assign(argument.substr(0, cut + 1));
  }
  home.path = home.winPath;
  std::replace(home.path.begin(), home.path.end(), '\\', '/');
  return home;
}

}  // namespace qvt::platform
