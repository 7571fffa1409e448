// Calendar time in the local time zone, thread-safe on both platforms.
#pragma once

#include <ctime>

namespace qvt::platform {

std::tm toLocalTime(std::time_t t);

}  // namespace qvt::platform
