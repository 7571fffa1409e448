/*
 * Checks how collector addresses are read from text. parseCollectorEntry takes one entry and a
 * default port, and parseCollectorList splits a comma-separated list into such entries. A table
 * runs accepted and refused forms through the first function, and further checks look at the
 * stored address bytes, the entry count of a list and its upper bound.
 */
#include "config/collector_list.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace qvt {
namespace {

struct EntryCase {
  const char* text;
  bool usable;
  bool ipv6;
  std::uint16_t port;
  const char* name;  // as logs show it; the entry itself when not usable
};

TEST(CollectorListTest, ReadsEachFormOfAnEntry) {
  const EntryCase cases[] = {
      {"192.0.2.7", true, false, 9996, "192.0.2.7:9996"},
      {" 192.0.2.7:2055\t", true, false, 2055, "192.0.2.7:2055"},
      {"2001:db8::7", true, true, 9996, "[2001:db8::7]:9996"},
      {"[2001:db8::7]:4739", true, true, 4739, "[2001:db8::7]:4739"},
      {"[::1]", true, true, 9996, "[::1]:9996"},
      {"::ffff:192.0.2.7", true, true, 9996, "[::ffff:192.0.2.7]:9996"},
      {"192.0.2.7:65535", true, false, 65535, "192.0.2.7:65535"},
      {"192.0.2.7:1", true, false, 1, "192.0.2.7:1"},
      {"192.0.2.7:0", false, false, 0, "192.0.2.7:0"},
      {"192.0.2.7:65536", false, false, 0, "192.0.2.7:65536"},
      {"192.0.2.7:+80", false, false, 0, "192.0.2.7:+80"},
      {"192.0.2.7:", false, false, 0, "192.0.2.7:"},
      {"192.0.2.7:000080", false, false, 0, "192.0.2.7:000080"},
      {"[192.0.2.7]:80", false, true, 0, "[192.0.2.7]:80"},
      {"[2001:db8::7", false, true, 0, "[2001:db8::7"},
      {"[2001:db8::7]4739", false, true, 0, "[2001:db8::7]4739"},
      {"2001:db8::7:4739:1:2:3:4", false, true, 0, "2001:db8::7:4739:1:2:3:4"},
      {"fe80::1%eth0", false, true, 0, "fe80::1%eth0"},
      {"collector.example.com", false, false, 0, "collector.example.com"},
      {"", false, false, 0, ""},
  };
  for (const EntryCase& c : cases) {
    SCOPED_TRACE(c.text);
    const CollectorEntry entry = parseCollectorEntry(c.text, 9996);
    EXPECT_EQ(entry.usable, c.usable);
    EXPECT_EQ(collectorName(entry), c.name);
    // An unusable entry is checked only for its flag and its name; the ipv6 and port columns of
    // those rows are not compared.
    if (!c.usable) continue;
    EXPECT_EQ(entry.ipv6, c.ipv6);
    EXPECT_EQ(entry.conversionResult, 1);
    EXPECT_EQ(c.ipv6 ? entry.v6.port : entry.v4.port, c.port);
  }
  const CollectorEntry v4 = parseCollectorEntry("10.1.2.3", 70);
  const std::array<std::uint8_t, 4> bytes{10, 1, 2, 3};
  // Network order puts 10, 1, 2, 3 in that sequence in memory on any host, so the bytes are
  // compared rather than an integer.
  EXPECT_EQ(std::memcmp(&v4.v4.addressNetworkOrder, bytes.data(), 4), 0);
  const CollectorEntry v6 = parseCollectorEntry("[::1]:4739", 70);
  EXPECT_EQ(v6.v6.address[15], 1);
}

TEST(CollectorListTest, SplitsAtEveryComma) {
  const std::vector<CollectorEntry> entries = parseCollectorList("192.0.2.7, [::1]:4739,,bad,", 2055);
  // The empty entry between the two adjacent commas and the one after the last comma both count,
  // which gives 5; both are kept as unusable entries.
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_TRUE(entries[0].usable);
  EXPECT_TRUE(entries[1].usable);
  EXPECT_FALSE(entries[2].usable);
  EXPECT_EQ(entries[3].text, "bad");
  EXPECT_FALSE(entries[4].usable);
  EXPECT_EQ(parseCollectorList("", 2055).size(), 1u);
  // A list of commas only is bounded.
  EXPECT_EQ(parseCollectorList(std::string(5000, ','), 2055).size(), kMaxCollectorEntries);
}

}  // namespace
}  // namespace qvt
