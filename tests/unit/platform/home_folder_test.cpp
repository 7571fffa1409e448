/*
 * Checks how a program argument is cut after its last separator into a folder, given once with
 * forward slashes and once as it was written.
 */
#include "platform/home_folder.hpp"

#include <gtest/gtest.h>

namespace qvt::platform {
namespace {

struct CutCase {
  const char* argument;
  // The form is passed in and not taken from the platform, so both sets of rules are tested
  // everywhere.
  ArgumentForm form;
  const char* path;
  const char* winPath;
};

TEST(HomeFolderTest, CutsTheArgumentAtItsLastSeparator) {
  const CutCase cases[] = {
      // Windows form: only backslashes count.
      {"C:\\Program Files\\QVT\\1000", ArgumentForm::Windows, "C:/Program Files/QVT/", "C:\\Program Files\\QVT\\"},
      {"C:\\QVT\\", ArgumentForm::Windows, "C:/QVT/", "C:\\QVT\\"},
      {"1000", ArgumentForm::Windows, "", ""},
      {"", ArgumentForm::Windows, "", ""},
      {"/opt/qvt/1000", ArgumentForm::Windows, "", ""},
      {"C:\\a/b\\c/1000", ArgumentForm::Windows, "C:/a/b/", "C:\\a/b\\"},
      {"\\\\server\\share\\x", ArgumentForm::Windows, "//server/share/", "\\\\server\\share\\"},
      // POSIX form: the later of '/' and '\'.
      {"/opt/qvt/1000", ArgumentForm::Posix, "/opt/qvt/", "/opt/qvt/"},
      {"/opt/qvt/", ArgumentForm::Posix, "/opt/qvt/", "/opt/qvt/"},
      {"/opt\\qvt/1000", ArgumentForm::Posix, "/opt/qvt/", "/opt\\qvt/"},
      {"/opt/qvt\\1000", ArgumentForm::Posix, "/opt/qvt/", "/opt/qvt\\"},
      {"1000", ArgumentForm::Posix, "", ""},
      {"", ArgumentForm::Posix, "", ""},
      {"/", ArgumentForm::Posix, "/", "/"},
  };
  // In "C:\a/b\c/1000" the Windows form cuts after the backslash behind b and drops "c/1000", as
  // the later slash does not count. Without a separator both results are empty.
  for (const CutCase& c : cases) {
    const HomeFolder home = cutHomeFolder(c.argument, c.form);
    EXPECT_EQ(home.path, c.path) << c.argument;
    EXPECT_EQ(home.winPath, c.winPath) << c.argument;
  }
}

}  // namespace
}  // namespace qvt::platform
