// The work folder and the statistics files under the home folder, made so that nobody else's link
// or loose permission decides where the exporter writes or what it removes.
#pragma once

#include <cstdio>
#include <string>

namespace qvt::platform {

// Removes the folder tree at `utf8Path`. A symbolic link there is removed itself, never what it
// points to; links inside the tree are removed as entries too. Errors are ignored.
void removeTreeWithoutFollowingLinks(const std::string& utf8Path);

// Creates the folder `utf8Path` (its parent must exist) with mode 0755 whatever the umask (on
// POSIX). An existing folder is left as it is, a link is not followed. Errors are ignored.
void makeWorkFolder(const std::string& utf8Path);

// Opens a fresh statistics file for writing, mode 0644 whatever the umask (on POSIX). Whatever
// stood at the path, a link or a hard link to another file included, is unlinked first, and the
// file is created exclusively, so nothing is written through a name someone else planted. Null
// when the file cannot be made.
std::FILE* createStatisticsFile(const std::string& utf8Path);

}  // namespace qvt::platform
