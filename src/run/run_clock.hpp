// What time it is for a run. The producer's batch deadlines and the sender's header times ask
// this clock and nothing else, so that a replay can run on the packets' own time.
#pragma once

#include <cstdint>
#include <ctime>

namespace qvt {

class RunClock {
 public:
  // Wall-clock seconds since 1970.
  std::int64_t wallSeconds() const { return static_cast<std::int64_t>(std::time(nullptr)); }
};

}  // namespace qvt
