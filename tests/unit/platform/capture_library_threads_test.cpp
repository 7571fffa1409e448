// The capture library's load from many threads at once: one load, one library, and every thread
// that was told it is loaded can call it.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture_library.hpp"
#include "platform/pcap_api.hpp"

namespace qvt::platform {
namespace {

TEST(CaptureLibraryThreads, ManyThreadsLoadOneLibraryAndCallIt) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<std::string> loadedFrom(kThreads);
  std::vector<int> linkTypes(kThreads, -1);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      const CaptureLibraryLoad load = loadCaptureLibrary();
      if (!load.loaded) return;
      loadedFrom[static_cast<std::size_t>(i)] = load.loadedFrom;
      pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65536);
      if (!dead) return;
      linkTypes[static_cast<std::size_t>(i)] = pcap_datalink(dead);
      pcap_close(dead);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_FALSE(loadedFrom[static_cast<std::size_t>(i)].empty()) << i;
    EXPECT_EQ(loadedFrom[static_cast<std::size_t>(i)], loadedFrom[0]) << i;
    EXPECT_EQ(linkTypes[static_cast<std::size_t>(i)], DLT_EN10MB) << i;
  }
}

}  // namespace
}  // namespace qvt::platform
