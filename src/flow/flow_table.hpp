// Flow tables: open-addressing hash maps from flow key to record, one per flow kind.
#pragma once

#include <tsl/robin_growth_policy.h>
#include <tsl/robin_map.h>

#include <functional>
#include <utility>

#include "flow/flow_key.hpp"
#include "flow/flow_record.hpp"
#include "flow/flow_table_allocator.hpp"

namespace qvt {

// OtherV6 holds every IPv6 flow but TCP and UDP (ICMPv6, ESP, GRE, ...); only the standard layout
// takes its packets, the specified layout counts them and keeps its four kinds.
enum class FlowKind { TCPv4 = 0, UDPv4 = 1, TCPv6 = 2, UDPv6 = 3, OtherV6 = 4 };
inline constexpr int kFlowKindCount = 5;

// Robin-hood open addressing keeps the probe sequences short at a high load, and lookups touch one
// or two cache lines of one flat array. Header-only, so every platform build uses the same map.
// Buckets are indexed by the hash masked by a power-of-two bucket count, and the allocator
// remembers where they lie: the analyser prefetches a packet's bucket before its lookup.
template <typename Key, typename Record>
using FlowTable =
    tsl::robin_map<Key, Record, FlowKeyHash, std::equal_to<Key>, BucketTrackingAllocator<std::pair<Key, Record>>, false,
                   tsl::rh::power_of_two_growth_policy<2>>;

// Robin-hood probes stay short up to high loads; a fuller table is a smaller one, and more of it
// stays in the cache while a batch fills it.
inline constexpr float kBatchTableLoadFactor = 0.8f;

}  // namespace qvt
