// The jar alone on a JVM's class path: its loader finds the library the jar carries, checks its
// digest, copies it into a private folder of its own, loads it, and removes the copy at exit.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "support/frames.hpp"
#include "support/jvm_host.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/veth_namespace.hpp"

namespace qvt {
namespace {

using namespace std::chrono_literals;

// Entry path inside the jar that the tests extract, change or drop; with ".sha256" added it names
// the digest's entry. One expected reason below spells the same path out as text, so the two
// change together.
constexpr const char* kLibraryEntry = "linux-x86_64/libQvtEngine.so";

// Parses the log afresh on every call, so it can be polled while a JVM is still writing. The
// message must match in full, not as a part.
bool logShows(const std::filesystem::path& log, const std::string& message) {
  for (const test::LogRecord& r : test::parseLog(log)) {
    if (r.message == message) return true;
  }
  return false;
}

// Runs the condition on the calling thread, about 20 ms apart, so a condition may also do work
// such as sending a frame. The limit does not interrupt a condition that is already running.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check, so that something which became true during the final sleep still counts.
  return condition();
}

// For "extract", `out` is the library file; for "flip" and "drop" it is the changed jar. The
// action goes into the shell command unquoted, so it must stay a plain word. The result is the raw
// status of std::system, which callers compare with 0.
int editJar(const std::string& action, const std::string& jar, const std::string& out, const std::string& entry) {
  const std::string script = std::string(QVT_SOURCE_DIR) + "/tests/integration/entry/edit_jar.py";
  return std::system(("/usr/bin/python3 " + test::shellQuote(script) + " " + action + " " + test::shellQuote(jar) +
                      " " + test::shellQuote(out) + " " + test::shellQuote(entry))
                         .c_str());
}

// A failed stat records a test failure but does not stop the test; the zeroed struct then gives 0.
// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
mode_t permissions(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class JarLoaderTest : public ::testing::Test {
 protected:
  struct Home {
    Home() { std::filesystem::create_directories(folder.path() / "logs"); }
    std::filesystem::path log() const { return folder.path() / "logs/QVTLog.log"; }
    test::TempDir folder;
  };

  // The JVM's temporary folder is the test's own, so what the loader leaves there can be seen.
  test::JvmResult runJar(const std::string& jar, const Home& home, const std::string& message, const std::string& mode,
                         const std::string& options = "") {
    // The "-" stands where jvm_host_test passes the library's path, so finding the library is left
    // to the jar's loader. Extra options are joined into one string, which is why callers
    // shell-quote the paths in them.
    return test::runJvmHost(QVT_JAVA, jar, "-", QVT_SANITIZE_MODE, home.folder.home() + "1000", home.log().string(),
                            message, mode, 60,
                            "-Djava.io.tmpdir=" + test::shellQuote(jvmTemp.path().string()) + " " + options);
  }

  std::vector<std::filesystem::path> extractedFolders() const {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(jvmTemp.path())) {
      // The name's start alone decides, so a symbolic link called qvt-engine-something would be
      // listed too.
      if (entry.path().filename().string().rfind("qvt-engine-", 0) == 0) found.push_back(entry.path());
    }
    return found;
  }

  // jvm_host_test expects that the interface qvt-none0 cannot be opened. Tests with these settings
  // wait for the analyser threads rather than for a capture, and so need no veth pair.
  static void writeIdleSettings(const Home& home) {
    test::writeFile(home.folder.path() / "conf/sensor/Conf.properties",
                    "SENSOR_NIC=qvt-none0\nANALYSER_THREADS_COUNT=2\n");
  }

  // Shared by all JVMs of one test, while homes are made per run; this lets a later or parallel
  // JVM meet another's copy.
  test::TempDir jvmTemp;
  // Holds stop files, edited jars and named folders away from the JVM's temporary folder. The last
  // test also relies on both folders having the same parent.
  test::TempDir work;
};

TEST_F(JarLoaderTest, JarAloneCapturesOnAnInterfaceAndStopsInOrder) {
  if (!test::VethNamespace::available()) GTEST_SKIP() << "needs root and iproute2";
  test::VethNamespace veth;
  Home home;
  test::writeFile(home.folder.path() / "conf/sensor/Conf.properties",
                  "SENSOR_NIC=" + veth.hostInterface() + "\nKRT_IP=127.0.0.1\nANALYSER_THREADS_COUNT=2\nPACKETS=1\n");
  const std::string stopFile = (work.path() / "stop-now").string();
  test::JvmResult result;
  // runJar returns once the JVM has ended, so it runs on a thread while the test sends frames.
  // `result` is read only after the join.
  std::thread jvm([&] {
    result =
        runJar(QVT_JAR, home, "No protocols are set to be skipped. skipProtocols is empty.", "stop-file:" + stopFile);
  });
  // Frames until the trial read has seen one and the capture runs.
  const std::vector<std::uint8_t> frame = test::buildFrame(test::FrameSpec{});
  const bool capturing = waitUntil(
      [&] {
        veth.sendFrame(frame);
        return logShows(home.log(), "Packet capture started.");
      },
      60s);
  // Written even when the wait failed, so that the JVM can end. The join comes before the ASSERTs
  // because leaving the test with a joinable std::thread would terminate the whole test program.
  test::writeFile(stopFile, "");
  jvm.join();
  ASSERT_TRUE(capturing) << result.output;
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_NE(result.output.find("QvtRunner: loaded " + jvmTemp.path().string() + "/qvt-engine-"), std::string::npos)
      << result.output;
  // The copy and its folder are gone once the JVM has exited.
  EXPECT_TRUE(extractedFolders().empty());
}

TEST_F(JarLoaderTest, NamedFolderWinsOverTheJarsCopy) {
  Home home;
  writeIdleSettings(home);
  const std::filesystem::path folder = work.path() / "lib";
  std::filesystem::create_directories(folder);
  // Taking the jar's own library makes its digest the one the jar records, so the named folder's
  // file passes the check.
  ASSERT_EQ(editJar("extract", QVT_JAR, (folder / "libQvtEngine.so").string(), kLibraryEntry), 0);

  const test::JvmResult result = runJar(QVT_JAR, home, "Starting analyser threads.", "stop",
                                        "-Dqvt.library.path=" + test::shellQuote(folder.string()));
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_NE(result.output.find("QvtRunner: loaded " + (folder / "libQvtEngine.so").string()), std::string::npos)
      << result.output;
  // The named file is loaded in place: no copy appears in the temporary folder.
  EXPECT_TRUE(extractedFolders().empty());
}

TEST_F(JarLoaderTest, LibraryThatDoesNotFitIsRefusedWithWhatWasTried) {
  const std::string jar = (work.path() / "changed.jar").string();
  const std::filesystem::path emptyFolder = work.path() / "empty";
  std::filesystem::create_directories(emptyFolder);
  const std::filesystem::path foreignFolder = work.path() / "foreign";
  std::filesystem::create_directories(foreignFolder);
  // A genuine shared library, so the refusal has to come from the digest and not from a file that
  // cannot be loaded.
  std::filesystem::copy_file("/usr/lib/x86_64-linux-gnu/libz.so.1", foreignFolder / "libQvtEngine.so");
  struct Case {
    std::string name;
    std::string jarAction;  // what is done to a copy of the jar; empty: the jar as built
    std::string entry;
    std::string options;
    std::string reason;
  };
  // The cases with an empty action use the jar as built, whose own copy is good. They still have
  // to fail, which shows that a named folder is not quietly replaced by the jar's copy.
  const std::vector<Case> cases = {
      {"a changed library", "flip", kLibraryEntry, "", "refused, its SHA-256 "},
      {"no recorded digest", "drop", std::string(kLibraryEntry) + ".sha256", "", "without its digest"},
      {"no library in the jar", "drop", kLibraryEntry, "", "jar: no linux-x86_64/libQvtEngine.so"},
      {"a named folder without it", "", "", "-Dqvt.library.path=" + test::shellQuote(emptyFolder.string()),
       "qvt.library.path=" + emptyFolder.string() + ": no libQvtEngine.so there"},
      // Any other library under the name is not loaded (its own code would run at the load).
      {"a foreign library in the named folder", "", "",
       "-Dqvt.library.path=" + test::shellQuote(foreignFolder.string()),
       (foreignFolder / "libQvtEngine.so").string() + " refused, its SHA-256 "},
      {"the named folder's library with a jar that records no digest", "drop", std::string(kLibraryEntry) + ".sha256",
       "-Dqvt.library.path=" + test::shellQuote(foreignFolder.string()), "not checked, the jar records no digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string used = QVT_JAR;
    if (!c.jarAction.empty()) {
      // Starts from the built jar each time, so changes from earlier cases do not add up in
      // changed.jar.
      ASSERT_EQ(editJar(c.jarAction, QVT_JAR, jar, c.entry), 0);
      used = jar;
    }
    // A new home per case, so a log found below could only come from this case's run.
    Home home;
    writeIdleSettings(home);
    const test::JvmResult result = runJar(used, home, "never", "stop", c.options);
    EXPECT_NE(result.exitStatus, 0) << result.output;
    EXPECT_NE(result.output.find("java.lang.UnsatisfiedLinkError: No QvtEngine library for linux-x86_64"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find(c.reason), std::string::npos) << result.output;
    // Nothing was loaded, so no run began, and nothing unchecked was left on disk.
    EXPECT_FALSE(std::filesystem::exists(home.log()));
    EXPECT_TRUE(extractedFolders().empty());
  }
}

TEST_F(JarLoaderTest, TwoJvmsAtOnceEachLoadTheirOwnOwnerOnlyCopy) {
  Home first;
  Home second;
  writeIdleSettings(first);
  writeIdleSettings(second);
  const std::string stopFile = (work.path() / "stop-now").string();
  test::JvmResult results[2];
  std::thread jvms[2];
  const Home* homes[2] = {&first, &second};
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value because the loop goes on changing it; each thread writes its own
    // element of `results`.
    jvms[i] = std::thread(
        [&, i] { results[i] = runJar(QVT_JAR, *homes[i], "Starting analyser threads.", "stop-file:" + stopFile); });
  }
  const bool bothRunning = waitUntil(
      [&] {
        return logShows(first.log(), "Starting analyser threads.") &&
               logShows(second.log(), "Starting analyser threads.") && extractedFolders().size() == 2;
      },
      60s);
  // While both run: two folders, each only for its owner, each with its own copy.
  const std::vector<std::filesystem::path> folders = extractedFolders();
  // Modes go in as pairs: folder 0 gives modes[0] and its library modes[1], folder 1 gives
  // modes[2] and modes[3]. They must be read before the stop file is written, since the copies
  // vanish at exit.
  std::vector<mode_t> modes;
  for (const std::filesystem::path& folder : folders) {
    modes.push_back(permissions(folder));
    modes.push_back(permissions(folder / "libQvtEngine.so"));
  }
  test::writeFile(stopFile, "");
  for (std::thread& jvm : jvms) jvm.join();
  ASSERT_TRUE(bothRunning) << results[0].output << results[1].output;
  for (const test::JvmResult& result : results) EXPECT_EQ(result.exitStatus, 0) << result.output;

  ASSERT_EQ(folders.size(), 2u);
  for (std::size_t i = 0; i < modes.size(); i += 2) {
    EXPECT_EQ(modes[i], 0700u) << std::oct << modes[i];
    // The owner's bits are left open: 0600 and 0700 both give 0 here, while 0755 gives 055 and
    // fails.
    EXPECT_EQ(modes[i + 1] & 077, 0u) << std::oct << modes[i + 1];
  }
  // Gives the index of the folder that a JVM's output says it loaded from, or -1. The checks
  // against -1 are needed as well, because -1 and 0 would also count as different.
  auto folderOf = [&](const std::string& output) {
    for (int k = 0; k < 2; ++k) {
      if (output.find("QvtRunner: loaded " + folders[static_cast<std::size_t>(k)].string() + "/libQvtEngine.so") !=
          std::string::npos)
        return k;
    }
    return -1;
  };
  EXPECT_NE(folderOf(results[0].output), -1) << results[0].output;
  EXPECT_NE(folderOf(results[1].output), -1) << results[1].output;
  EXPECT_NE(folderOf(results[0].output), folderOf(results[1].output));
  EXPECT_TRUE(extractedFolders().empty());
}

// A JVM killed with SIGKILL leaves its copy: the next load removes it, and the copies of an
// earlier boot, but nothing that is not a copy of ours.
TEST_F(JarLoaderTest, NextLoadRemovesTheCopiesOfDeadJvmsAndOnlyThose) {
  Home first;
  writeIdleSettings(first);
  // This file is never created, so the JVM keeps running until it is killed.
  const std::string never = (work.path() / "never").string();
  test::JvmResult killed;
  std::thread jvm([&] { killed = runJar(QVT_JAR, first, "Starting analyser threads.", "stop-file:" + never); });
  const bool loaded = waitUntil([&] { return logShows(first.log(), "Starting analyser threads."); }, 60s);
  std::vector<std::filesystem::path> left = extractedFolders();
  ASSERT_EQ(left.size(), 1u);
  const std::string owner = test::readFile(left[0] / "owner");
  // The owner text starts with the process id, and stol stops at the space after it.
  const pid_t pid = static_cast<pid_t>(std::stol(owner));
  // Guards the kill below: an id of 0 or less would signal a whole group of processes.
  ASSERT_GT(pid, 0) << owner;
  kill(pid, SIGKILL);
  jvm.join();
  ASSERT_TRUE(loaded) << killed.output;
  ASSERT_TRUE(std::filesystem::exists(left[0] / "libQvtEngine.so"));

  // The fields of the killed JVM's owner file, with a boot of long ago.
  const std::string bootId = owner.substr(owner.rfind(' ') + 1);
  // An empty owner text means no owner file at all. The planted library is just the word "copy",
  // as these folders are there to be removed or kept, not loaded.
  auto plant = [&](const std::string& name, const std::string& ownerText, bool extraFile) {
    const std::filesystem::path folder = jvmTemp.path() / name;
    std::filesystem::create_directories(folder);
    if (!ownerText.empty()) test::writeFile(folder / "owner", ownerText);
    test::writeFile(folder / "libQvtEngine.so", "copy");
    if (extraFile) test::writeFile(folder / "notes.txt", "someone's");
    return folder;
  };
  // The id is that of this running test, so a live process alone must not save the folder; the
  // boot id has to be compared too.
  const std::filesystem::path earlierBoot =
      plant("qvt-engine-earlier-boot", std::to_string(getpid()) + " 0 00000000-0000-0000-0000-000000000000\n", false);
  const std::filesystem::path noOwner = plant("qvt-engine-no-owner", "", false);
  // Linux gives out no process id this high, so the owner looks dead in the current boot. The
  // extra file is what must keep the folder.
  const std::filesystem::path notOnlyOurs = plant("qvt-engine-not-only-ours", "999999999 0 " + bootId, true);
  const std::filesystem::path outside = work.path() / "outside";
  // The name climbs out of the JVM's folder into its sibling: from /tmp/a, "../b/outside" lands in
  // /tmp/b/outside.
  plant("../" + work.path().filename().string() + "/outside", "999999999 0 " + bootId, false);
  // The link has a matching name and its target looks like a dead JVM's copy, so a cleanup that
  // followed links would delete files outside the temporary folder.
  std::filesystem::create_directory_symlink(outside, jvmTemp.path() / "qvt-engine-link");

  Home second;
  writeIdleSettings(second);
  const test::JvmResult result = runJar(QVT_JAR, second, "Starting analyser threads.", "stop");
  ASSERT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_FALSE(std::filesystem::exists(left[0]));
  EXPECT_FALSE(std::filesystem::exists(earlierBoot));
  EXPECT_TRUE(std::filesystem::exists(noOwner / "libQvtEngine.so"));
  EXPECT_TRUE(std::filesystem::exists(notOnlyOurs / "notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(outside / "libQvtEngine.so"));
  EXPECT_TRUE(std::filesystem::is_symlink(jvmTemp.path() / "qvt-engine-link"));
}

}  // namespace
}  // namespace qvt
