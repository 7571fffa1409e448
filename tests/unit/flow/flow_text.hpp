// Flow records as one line of text each, for comparing tables in tests and with the oracle.
#pragma once

#include <string>
#include <vector>

#include "flow/flow_table.hpp"
#include "flow/hand_over.hpp"

namespace qvt::test {

// "TCPv4 10.0.0.1:1234 > 10.0.0.2:80 proto 6 tos 0": the flow's identity and fixed fields.
std::string flowIdentityText(FlowKind kind, const FlowKeyV4& key, const UdpFlowRecord& record);
std::string flowIdentityText(FlowKind kind, const FlowKeyV6& key, const UdpFlowRecord& record);
// "packets 2 bytes 148 first 1.000000 last 2.000005 flags 0x12" (flags only for the TCP kinds).
std::string flowCountsText(const UdpFlowRecord& record);
std::string flowCountsText(const TcpFlowRecord& record);

// Every record of the four tables, one line each ("identity | counts"), sorted.
std::vector<std::string> flowLines(const BatchFlowTables& tables);

// Takes the flows of every table handed over, merged by key in hand-over order, as one set of
// tables.
BatchFlowTables takeAndMerge(HashMapGrouperSender& grouper);

}  // namespace qvt::test
