// Why a socket call failed, in the platform's terms: errno on Linux, WSAGetLastError on Windows.
// Kept apart from udp_socket.cpp, whose functions the fuzz targets replace as a set with a
// datagram sink in memory.
#pragma once

#include <string>

namespace qvt::platform {

// The error code of the last socket call of this thread that failed; read it right after the call.
int lastSocketError();

// Whether `error` is the platform's report that the collector refused an earlier datagram (an ICMP
// port unreachable came back). Like any failed send, the one that returns it has sent nothing;
// the report is given once, and the next send goes out.
bool isRefusedByPeer(int error);

// The platform's text for `error`, for a log record.
std::string socketErrorText(int error);

}  // namespace qvt::platform
