// Every real capture of the corpus through the analysers: no sanitizer report, every packet
// counted, and the same flows whether one thread reads the file or several analysers share it.
#include <gtest/gtest.h>

#include <atomic>

#include "analyser_harness.hpp"
#include "fenced_packets.hpp"
#include "flow/packet_analysis.hpp"
#include "flow_text.hpp"

namespace qvt {
namespace {

struct Totals {
  std::uint64_t packets = 0, ipPackets = 0, bytes = 0;
  friend bool operator==(const Totals&, const Totals&) = default;
};

Totals takeTotals(HashMapGrouperSender& grouper) {
  Totals totals;
  grouper.withStatsLocked([&](PacketCounts& counts) { totals = {counts.totc, counts.ipc, counts.totalBytes}; });
  return totals;
}

// A flow's tos is its first packet's in the table merged first; with several analysers the
// hand-over order, and so the tos of a flow whose packets differ in it, is not fixed.
std::vector<std::string> withoutTos(std::vector<std::string> lines) {
  for (std::string& line : lines) {
    const std::size_t at = line.find(" tos ");
    if (at != std::string::npos) line.erase(at, line.find(" | ", at) - at);
  }
  return lines;
}

TEST(CorpusAnalysis, AnalysersAgreeWithOneThreadOnEveryRealCapture) {
  const std::vector<std::string> captures = test::corpusCaptures();
  if (captures.empty()) GTEST_SKIP() << "no capture folder (QVT_CORPUS_DIR)";
  std::uint64_t allPackets = 0;
  for (const std::string& path : captures) {
    SCOPED_TRACE(path);
    std::string error;
    const std::unique_ptr<test::FencedPackets> packets = test::readCaptureFile(path, error);
    ASSERT_TRUE(packets) << error;
    EXPECT_TRUE(error.empty()) << error;
    // Small batches, so that flows spread over many tables; the ring must never overwrite one.
    const std::size_t perBatch = std::max<std::size_t>(4, packets->size() / 200 + 1);

    // One thread, each packet in a block of its own size.
    HashMapGrouperSender alone;
    const std::atomic<bool> stop{false};
    for (std::size_t begin = 0; begin < packets->size(); begin += perBatch) {
      BatchFlowTables tables;
      const BatchCounts counts = analysePackets(packets->link(begin, begin + perBatch), tables, stop);
      alone.handOverTables(std::move(tables));
      alone.addCounts(counts.packets, counts.ipPackets, counts.bytes);
    }

    // Four analysers on the ring, the batches as the producer makes them.
    test::AnalyserHarness shared;
    shared.start(4);
    for (std::size_t begin = 0; begin < packets->size(); begin += perBatch) {
      auto batch = std::make_unique<PacketBatch>();
      for (std::size_t i = begin; i < std::min(packets->size(), begin + perBatch); ++i) {
        batch->append((*packets)[i].header, (*packets)[i].data);
      }
      ASSERT_EQ(shared.capture.ring.putBatch(std::move(batch)), 0u);
    }
    shared.finish();

    const Totals totals = takeTotals(alone);
    EXPECT_EQ(totals.packets, packets->size());
    EXPECT_EQ(takeTotals(shared.grouper), totals);
    EXPECT_EQ(withoutTos(test::flowLines(test::takeAndMerge(shared.grouper))),
              withoutTos(test::flowLines(test::takeAndMerge(alone))));
    allPackets += totals.packets;
  }
  EXPECT_GT(allPackets, 0u);
}

}  // namespace
}  // namespace qvt
