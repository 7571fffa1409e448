// The platform layer on Windows: UTF-8 paths through the wide file API, Winsock left to the host,
// thread ids, the system's random source and memory size, and wpcap.dll loaded at run time.
#include <gtest/gtest.h>
#include <winsock2.h>  // and with it windows.h

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "platform/capture_library.hpp"
#include "platform/file_open.hpp"
#include "platform/home_folder.hpp"
#include "platform/pcap_api.hpp"
#include "platform/physical_memory.hpp"
#include "platform/random_bytes.hpp"
#include "platform/thread_id.hpp"
#include "platform/udp_socket.hpp"

namespace qvt::platform {
namespace {

// Backslashes only: the root of the current drive, "/" in the paths. Under Wine such a path names
// the build machine's root, so no run of the DLL tries it.
TEST(WindowsPlatform, CutsTheArgumentInWindowsForm) {
  static_assert(kNativeArgumentForm == ArgumentForm::Windows);
  struct Cut {
    const char* argument;
    const char* path;
    const char* winPath;
  };
  const Cut cuts[] = {
      {"\\", "/", "\\"},
      {"\\\\\\", "///", "\\\\\\"},
      {"\\1000", "/", "\\"},
      {"C:\\Program Files\\QVT/x\\1000", "C:/Program Files/QVT/x/", "C:\\Program Files\\QVT/x\\"},
  };
  for (const Cut& cut : cuts) {
    const HomeFolder home = cutHomeFolder(cut.argument, kNativeArgumentForm);
    EXPECT_EQ(home.path, cut.path) << cut.argument;
    EXPECT_EQ(home.winPath, cut.winPath) << cut.argument;
  }
}

TEST(WindowsPlatform, OpensUtf8PathsThroughTheWideFileApi) {
  // "Zürich ß" in UTF-8; read as the ANSI code page it would name another file.
  const std::string name = "Z\xC3\xBCrich \xC3\x9F.txt";
  EXPECT_EQ(pathFromUtf8(name).wstring(), L"Z\u00FCrich \u00DF.txt");

  std::random_device seed;
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("qvt-win-" + std::to_string(seed()));
  std::filesystem::create_directories(folder);
  const std::u8string folderText = folder.u8string();
  const std::string file = std::string(folderText.begin(), folderText.end()) + "\\" + name;

  std::FILE* writer = openSharedFile(file, "a");
  ASSERT_NE(writer, nullptr);
  std::fputs("shared\n", writer);
  std::fflush(writer);
  // Others may read (and rotate) the log while it is open.
  std::FILE* reader = openSharedFile(file, "r");
  ASSERT_NE(reader, nullptr);
  char line[16] = {};
  EXPECT_NE(std::fgets(line, sizeof line, reader), nullptr);
  EXPECT_STREQ(line, "shared\n");
  std::fclose(reader);
  std::fclose(writer);
  EXPECT_TRUE(std::filesystem::exists(folder / L"Z\u00FCrich \u00DF.txt"));
  std::filesystem::remove_all(folder);
}

TEST(WindowsPlatform, ThreadIdsAreTheSystemsOwn) {
  EXPECT_EQ(currentThreadId(), GetCurrentThreadId());
  std::uint64_t other = 0;
  std::thread([&] { other = currentThreadId(); }).join();
  EXPECT_NE(other, currentThreadId());
}

TEST(WindowsPlatform, DrawsRandomBytesFromTheSystemAndKnowsItsMemory) {
  std::uint64_t first = 0;
  std::uint64_t second = 0;
  ASSERT_TRUE(fillRandomBytes(&first, sizeof first));
  ASSERT_TRUE(fillRandomBytes(&second, sizeof second));
  EXPECT_NE(first, second);
  EXPECT_GT(physicalMemoryBytes(), std::uint64_t{1} << 26);
}

// One test, so that nothing in this process has started Winsock before its first step.
TEST(WindowsPlatform, LeavesWinsockToTheHostAndSendsThroughIt) {
  EXPECT_EQ(openUdpSocketV4(), kNoSocket);
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED);

  WSADATA winsock;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &winsock), 0);
  const SOCKET receiver = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(receiver, INVALID_SOCKET);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int size = sizeof address;
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(::getsockname(receiver, reinterpret_cast<sockaddr*>(&address), &size), 0);

  Ipv4Endpoint collector;
  EXPECT_EQ(parseIpv4Address("127.0.0.1", collector.addressNetworkOrder), 1);
  std::uint32_t untouched = 7;
  EXPECT_EQ(parseIpv4Address("collector.example", untouched), 0);
  EXPECT_EQ(untouched, 7u);
  collector.port = ntohs(address.sin_port);

  const SocketHandle sender = openUdpSocketV4();
  ASSERT_NE(sender, kNoSocket);
  const std::uint8_t datagram[] = {0, 9, 0, 1, 0xAB};
  EXPECT_EQ(sendDatagram(sender, collector, datagram, sizeof datagram), 5);
  char received[16] = {};
  EXPECT_EQ(::recv(receiver, received, sizeof received, 0), 5);
  EXPECT_EQ(static_cast<std::uint8_t>(received[4]), 0xAB);
  closeUdpSocket(sender);
  ::closesocket(receiver);
  WSACleanup();
}

TEST(WindowsPlatform, LooksForWpcapInTheNpcapFolderFirst) {
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  const std::vector<std::wstring> candidates = captureLibraryCandidates();
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], std::wstring(system) + L"\\Npcap\\wpcap.dll");
  EXPECT_EQ(candidates[1], L"wpcap.dll");
}

// No wpcap.dll beside this program, and Wine's own is overridden: every call fails cleanly.
TEST(WindowsPlatform, WithoutWpcapEveryCallFailsAndNamesTheLibrary) {
  const CaptureLibraryLoad load = loadCaptureLibrary();
  EXPECT_FALSE(load.loaded);
  EXPECT_EQ(load.loadedFrom, "");
  EXPECT_NE(load.failure.find("wpcap.dll"), std::string::npos) << load.failure;
  EXPECT_NE(load.failure.find("\\Npcap\\wpcap.dll (error 126)"), std::string::npos) << load.failure;

  char errorBuffer[PCAP_ERRBUF_SIZE] = {};
  EXPECT_EQ(pcap_open_live("\\Device\\NPF_x", 65536, 1, 5000, errorBuffer), nullptr);
  EXPECT_STREQ(errorBuffer, "wpcap.dll is not loaded");
  EXPECT_STREQ(pcap_geterr(nullptr), "wpcap.dll is not loaded");
  pcap_stat counters{};
  EXPECT_EQ(pcap_stats(nullptr, &counters), PCAP_ERROR);
  EXPECT_EQ(pcap_setbuff(nullptr, 8 << 20), PCAP_ERROR);
  EXPECT_EQ(pcap_getevent(nullptr), nullptr);
  pcap_breakloop(nullptr);
  pcap_close(nullptr);
}

}  // namespace
}  // namespace qvt::platform
