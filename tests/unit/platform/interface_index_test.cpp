// The index the records name the capture interface by: the host's own numbering, 0 for a name
// the host has no interface of (the run then warns once and exports 0).
#include "platform/interface_index.hpp"

#include <gtest/gtest.h>
#include <net/if.h>

#include <string>

namespace qvt {
namespace {

TEST(InterfaceIndexTest, IsTheHostsIndexOrZeroForNoSuchInterface) {
  EXPECT_EQ(platform::interfaceIndex("lo"), if_nametoindex("lo"));
  EXPECT_GT(platform::interfaceIndex("lo"), 0u);
  for (const std::string& name : {std::string(), std::string("qvt-no-such-if"), std::string(300, 'x')}) {
    EXPECT_EQ(platform::interfaceIndex(name), 0u) << name.size();
  }
}

}  // namespace
}  // namespace qvt
