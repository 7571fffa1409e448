/*
 * Uses the reentrant conversions, whose arguments run in opposite orders.
 */
#include "platform/local_time.hpp"

namespace qvt::platform {

std::tm toLocalTime(std::time_t t) {
  std::tm out{};
#if defined(_WIN32)
  localtime_s(&out, &t);
#else
  localtime_r(&t, &out);
#endif
  return out;
}

}  // namespace qvt::platform
