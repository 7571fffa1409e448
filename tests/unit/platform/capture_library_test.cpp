#include "platform/capture_library.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/pcap_api.hpp"
#include "support/temp_dir.hpp"

namespace qvt::platform {
namespace {

namespace fs = std::filesystem;

// Each case runs in a process of its own under ctest; run together, the first load that succeeds
// holds for the rest, and the cases that need no library loaded yet are skipped.
bool loadedAlready() { return loadCaptureLibrary(std::vector<LibraryName>{}).loaded; }

TEST(CaptureLibrary, TriesLibpcapSo1ThenDebiansNameThenTheDevelopmentLink) {
  EXPECT_EQ(captureLibraryCandidates(), (std::vector<std::string>{"libpcap.so.1", "libpcap.so.0.8", "libpcap.so"}));
}

TEST(CaptureLibrary, BeforeALoadEveryCallFailsAndSaysWhy) {
  if (loadedAlready()) GTEST_SKIP() << "a library is loaded in this process";
  char errorBuffer[PCAP_ERRBUF_SIZE] = {};
  EXPECT_EQ(pcap_create("eth0", errorBuffer), nullptr);
  EXPECT_STREQ(errorBuffer, "the packet capture library is not loaded");
  EXPECT_EQ(pcap_open_offline("-", errorBuffer), nullptr);
  EXPECT_STREQ(pcap_geterr(nullptr), "the packet capture library is not loaded");
  pcap_stat counters{};
  EXPECT_EQ(pcap_stats(nullptr, &counters), PCAP_ERROR);
  EXPECT_EQ(pcap_activate(nullptr), PCAP_ERROR);
  EXPECT_EQ(pcap_get_selectable_fd(nullptr), PCAP_ERROR);
  EXPECT_EQ(pcap_open_dead(DLT_EN10MB, 65536), nullptr);
  pcap_breakloop(nullptr);
  pcap_close(nullptr);
}

// What is not a usable libpcap is let go, with what was wrong, and the next name tried: a name
// that is nowhere, a file of that name that is no library, a library that is not libpcap, and
// one that lacks a function.
TEST(CaptureLibrary, RefusesWhatIsNotAUsableLibpcapAndNamesEachFileAndFunction) {
  if (loadedAlready()) GTEST_SKIP() << "a library is loaded in this process";
  const test::TempDir folder;
  const std::string text = (folder.path() / "libpcap.so.1").string();
  std::ofstream(text) << "not a library\n";
  const std::vector<std::string> candidates{"libpcap-nowhere.so.1", text, "libm.so.6", QVT_PARTIAL_PCAP};

  const CaptureLibraryLoad load = loadCaptureLibrary(candidates);
  EXPECT_FALSE(load.loaded);
  EXPECT_EQ(load.loadedFrom, "");
  const std::string& failure = load.failure;
  EXPECT_EQ(failure.rfind("tried libpcap-nowhere.so.1 (libpcap-nowhere.so.1: cannot open shared object file", 0), 0)
      << failure;
  EXPECT_NE(failure.find(", " + text + " (" + text + ": "), std::string::npos) << failure;
  EXPECT_NE(failure.find(", libm.so.6 (function pcap_geterr missing in "), std::string::npos) << failure;
  EXPECT_NE(failure.find(std::string(", ") + QVT_PARTIAL_PCAP + " (function pcap_activate missing in " +
                         QVT_PARTIAL_PCAP + ")"),
            std::string::npos)
      << failure;
  // Nothing was kept of the refused libraries.
  EXPECT_STREQ(pcap_geterr(nullptr), "the packet capture library is not loaded");
}

// RHEL, Fedora, Arch and SUSE have only libpcap.so.1: it is the first name tried.
TEST(CaptureLibrary, LoadsLibpcapSo1WhenThatIsTheOnlyName) {
  if (loadedAlready()) GTEST_SKIP() << "a library is loaded in this process";
  const test::TempDir folder;
  const fs::path so1 = folder.path() / "libpcap.so.1";
  // A copy, not a link: a libpcap that this test program itself links is another file.
  fs::copy_file(fs::canonical(QVT_SYSTEM_PCAP), so1);
  const CaptureLibraryLoad load = loadCaptureLibrary(std::vector<std::string>{so1.string(), "libpcap-nowhere.so"});
  ASSERT_TRUE(load.loaded) << load.failure;
  EXPECT_EQ(load.loadedFrom, so1.string());
  EXPECT_NE(std::string(pcap_lib_version()).find("libpcap version"), std::string::npos);
  // Loaded once for the process: later loads report the same library.
  EXPECT_EQ(loadCaptureLibrary().loadedFrom, so1.string());
}

TEST(CaptureLibrary, AFailedLoadIsTriedAgainAndTheLibraryWorksOnceLoaded) {
  if (loadedAlready()) GTEST_SKIP() << "a library is loaded in this process";
  EXPECT_FALSE(loadCaptureLibrary(std::vector<std::string>{"libpcap-nowhere.so"}).loaded);
  const CaptureLibraryLoad load = loadCaptureLibrary();
  ASSERT_TRUE(load.loaded) << load.failure;
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65536);
  ASSERT_NE(dead, nullptr);
  bpf_program program{};
  EXPECT_EQ(pcap_compile(dead, &program, "not ip proto 17", 0, 0), 0);
  pcap_freecode(&program);
  EXPECT_EQ(pcap_compile(dead, &program, "not a filter", 0, 0), PCAP_ERROR);
  EXPECT_NE(std::string(pcap_geterr(dead)), "");
  EXPECT_EQ(pcap_datalink(dead), DLT_EN10MB);
  pcap_close(dead);
}

}  // namespace
}  // namespace qvt::platform
