// The record layouts of the export: which fields a template announces and a data record carries,
// one table per layout and address family. The template and the record writer both read the
// table, so they cannot disagree; a layout is one entry here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "config/run_settings.hpp"
#include "export/byte_writer.hpp"
#include "export/netflow_format.hpp"
#include "flow/flow_kinds.hpp"
#include "flow/flow_record.hpp"

namespace qvt::netflow {

// Where a field's value comes from.
enum class FieldSource : std::uint8_t {
  SrcAddr,
  DstAddr,
  InputInterface,   // 2 bytes: the fixed 6566; 4 bytes: the capture interface's index on this host
  OutputInterface,  // 0
  SrcPort,
  DstPort,  // for ICMP the source port again: type and code in both port fields
  Bytes,    // 4 bytes, where a record's count never passes 2^32 - 1, or 8
  Packets,
  FirstSeconds,  // whole seconds since the time base, in ms
  LastSeconds,
  FirstMilliseconds,  // milliseconds since the time base, from the packet's own time
  LastMilliseconds,
  TcpFlags,
  Tos,
  Protocol,
  IcmpTypeCode,            // type × 256 + code for ICMP, else 0
  Direction,               // 0: ingress
  FirstEpochMilliseconds,  // milliseconds since 1970, from the packet's own time
  LastEpochMilliseconds,
};

// A field as IPFIX carries it: its IANA information element, its length and where its value comes
// from (the times are absolute there). Element 0: the field has no IPFIX form.
struct IpfixElement {
  std::uint16_t element = 0;
  std::uint16_t length = 0;
  FieldSource source{};
};

// One row of a layout: the field as NetFlow v9 announces it and, for the layouts IPFIX takes, as
// IPFIX does.
struct LayoutField {
  FieldSpecifier specifier;
  FieldSource source;
  IpfixElement ipfix{};
};

// Field types (RFC 3954) by name, for the tables below.
namespace field {
inline constexpr std::uint16_t kInBytes = 1, kInPkts = 2, kProtocol = 4, kSrcTos = 5, kTcpFlags = 6, kL4SrcPort = 7,
                               kIpv4SrcAddr = 8, kInputSnmp = 10, kL4DstPort = 11, kIpv4DstAddr = 12, kOutputSnmp = 14,
                               kLastSwitched = 21, kFirstSwitched = 22, kOutBytes = 23, kOutPkts = 24,
                               kIpv6SrcAddr = 27, kIpv6DstAddr = 28, kIcmpType = 32, kDirection = 61,
                               kIcmpIpv6Type = 139;
}

// IANA IPFIX information elements (RFC 7012 and the IANA registry) by name.
namespace element {
inline constexpr std::uint16_t kOctetDeltaCount = 1, kPacketDeltaCount = 2, kProtocolIdentifier = 4,
                               kIpClassOfService = 5, kTcpControlBits = 6, kSourceTransportPort = 7,
                               kSourceIPv4Address = 8, kIngressInterface = 10, kDestinationTransportPort = 11,
                               kDestinationIPv4Address = 12, kEgressInterface = 14, kSourceIPv6Address = 27,
                               kDestinationIPv6Address = 28, kIcmpTypeCodeIPv4 = 32, kFlowDirection = 61,
                               kIcmpTypeCodeIPv6 = 139, kFlowStartMilliseconds = 152, kFlowEndMilliseconds = 153;
}

template <std::size_t N>
struct RecordLayout {
  std::uint16_t templateId;
  std::array<LayoutField, N> fields;
  bool ipfix = false;  // the fields' IPFIX forms, in IPFIX messages
};

template <std::size_t N>
constexpr std::size_t recordSizeOf(const RecordLayout<N>& layout) {
  std::size_t size = 0;
  for (const LayoutField& f : layout.fields) size += f.specifier.length;
  return size;
}

// The two fixed templates of this exporter: counts in the OUT_ fields (23, 24), whole seconds.
template <std::uint16_t Src, std::uint16_t Dst, std::uint16_t AddressLength>
constexpr RecordLayout<13> specifiedLayout(std::uint16_t templateId) {
  using namespace field;
  using S = FieldSource;
  return {templateId,
          {{{{Src, AddressLength}, S::SrcAddr},
            {{Dst, AddressLength}, S::DstAddr},
            {{kInputSnmp, 2}, S::InputInterface},
            {{kOutputSnmp, 2}, S::OutputInterface},
            {{kL4SrcPort, 2}, S::SrcPort},
            {{kL4DstPort, 2}, S::DstPort},
            {{kOutBytes, 4}, S::Bytes},
            {{kOutPkts, 4}, S::Packets},
            {{kFirstSwitched, 4}, S::FirstSeconds},
            {{kLastSwitched, 4}, S::LastSeconds},
            {{kTcpFlags, 1}, S::TcpFlags},
            {{kSrcTos, 1}, S::Tos},
            {{kProtocol, 1}, S::Protocol}}}};
}

// The fields that collectors show in their usual views: the capture interface's index in 4-byte
// interface fields, IN_BYTES and IN_PKTS in 8 bytes, so that no count wraps, ICMP type and code in
// a field of their own, times in milliseconds, the direction. Template IDs of their own, so that a
// collector never sees one ID with two layouts.
template <std::uint16_t Src, std::uint16_t Dst, std::uint16_t AddressLength>
constexpr RecordLayout<15> standardLayout(std::uint16_t templateId) {
  using namespace field;
  using namespace element;
  using S = FieldSource;
  constexpr bool v6 = AddressLength == 16;
  return {
      templateId,
      {{{{Src, AddressLength}, S::SrcAddr, {v6 ? kSourceIPv6Address : kSourceIPv4Address, AddressLength, S::SrcAddr}},
        {{Dst, AddressLength},
         S::DstAddr,
         {v6 ? kDestinationIPv6Address : kDestinationIPv4Address, AddressLength, S::DstAddr}},
        {{kInputSnmp, 4}, S::InputInterface, {kIngressInterface, 4, S::InputInterface}},
        {{kOutputSnmp, 4}, S::OutputInterface, {kEgressInterface, 4, S::OutputInterface}},
        {{kL4SrcPort, 2}, S::SrcPort, {kSourceTransportPort, 2, S::SrcPort}},
        {{kL4DstPort, 2}, S::DstPort, {kDestinationTransportPort, 2, S::DstPort}},
        {{kInBytes, 8}, S::Bytes, {kOctetDeltaCount, 8, S::Bytes}},
        {{kInPkts, 8}, S::Packets, {kPacketDeltaCount, 8, S::Packets}},
        {{kFirstSwitched, 4}, S::FirstMilliseconds, {kFlowStartMilliseconds, 8, S::FirstEpochMilliseconds}},
        {{kLastSwitched, 4}, S::LastMilliseconds, {kFlowEndMilliseconds, 8, S::LastEpochMilliseconds}},
        {{kTcpFlags, 1}, S::TcpFlags, {kTcpControlBits, 1, S::TcpFlags}},
        {{kSrcTos, 1}, S::Tos, {kIpClassOfService, 1, S::Tos}},
        {{kProtocol, 1}, S::Protocol, {kProtocolIdentifier, 1, S::Protocol}},
        {{kIcmpType, 2}, S::IcmpTypeCode, {v6 ? kIcmpTypeCodeIPv6 : kIcmpTypeCodeIPv4, 2, S::IcmpTypeCode}},
        {{kDirection, 1}, S::Direction, {kFlowDirection, 1, S::Direction}}}}};
}

// A layout's IPFIX form: every row as its IPFIX element.
template <std::size_t N>
constexpr RecordLayout<N> ipfixFormOf(const RecordLayout<N>& layout) {
  RecordLayout<N> form = layout;
  for (LayoutField& f : form.fields) {
    f.specifier = {f.ipfix.element, f.ipfix.length};
    f.source = f.ipfix.source;
  }
  form.ipfix = true;
  return form;
}

// IPv6 other than TCP and UDP, in a template of its own: no TCP flags, ICMPv6 type and code in
// ICMP_IPV6_TYPE (and in both port fields, as ICMP's).
constexpr RecordLayout<14> standardOtherV6Layout(std::uint16_t templateId) {
  using namespace field;
  using namespace element;
  using S = FieldSource;
  return {templateId,
          {{{{kIpv6SrcAddr, 16}, S::SrcAddr, {kSourceIPv6Address, 16, S::SrcAddr}},
            {{kIpv6DstAddr, 16}, S::DstAddr, {kDestinationIPv6Address, 16, S::DstAddr}},
            {{kInputSnmp, 4}, S::InputInterface, {kIngressInterface, 4, S::InputInterface}},
            {{kOutputSnmp, 4}, S::OutputInterface, {kEgressInterface, 4, S::OutputInterface}},
            {{kL4SrcPort, 2}, S::SrcPort, {kSourceTransportPort, 2, S::SrcPort}},
            {{kL4DstPort, 2}, S::DstPort, {kDestinationTransportPort, 2, S::DstPort}},
            {{kInBytes, 8}, S::Bytes, {kOctetDeltaCount, 8, S::Bytes}},
            {{kInPkts, 8}, S::Packets, {kPacketDeltaCount, 8, S::Packets}},
            {{kFirstSwitched, 4}, S::FirstMilliseconds, {kFlowStartMilliseconds, 8, S::FirstEpochMilliseconds}},
            {{kLastSwitched, 4}, S::LastMilliseconds, {kFlowEndMilliseconds, 8, S::LastEpochMilliseconds}},
            {{kSrcTos, 1}, S::Tos, {kIpClassOfService, 1, S::Tos}},
            {{kProtocol, 1}, S::Protocol, {kProtocolIdentifier, 1, S::Protocol}},
            {{kIcmpIpv6Type, 2}, S::IcmpTypeCode, {kIcmpTypeCodeIPv6, 2, S::IcmpTypeCode}},
            {{kDirection, 1}, S::Direction, {kFlowDirection, 1, S::Direction}}}}};
}

inline constexpr std::uint16_t kStandardIpv4TemplateId = 260;
inline constexpr std::uint16_t kStandardIpv6TemplateId = 261;
// 262 and 263 are the options templates.
inline constexpr std::uint16_t kStandardOtherV6TemplateId = 264;

inline constexpr auto kSpecifiedIpv4 = specifiedLayout<field::kIpv4SrcAddr, field::kIpv4DstAddr, 4>(kIpv4TemplateId);
inline constexpr auto kSpecifiedIpv6 = specifiedLayout<field::kIpv6SrcAddr, field::kIpv6DstAddr, 16>(kIpv6TemplateId);
inline constexpr auto kStandardIpv4 =
    standardLayout<field::kIpv4SrcAddr, field::kIpv4DstAddr, 4>(kStandardIpv4TemplateId);
inline constexpr auto kStandardIpv6 =
    standardLayout<field::kIpv6SrcAddr, field::kIpv6DstAddr, 16>(kStandardIpv6TemplateId);

static_assert(recordSizeOf(kSpecifiedIpv4) == kIpv4RecordSize);
static_assert(recordSizeOf(kSpecifiedIpv6) == kIpv6RecordSize);
inline constexpr auto kStandardOtherV6 = standardOtherV6Layout(kStandardOtherV6TemplateId);
static_assert(recordSizeOf(kStandardOtherV6) == 73);
static_assert(recordSizeOf(kStandardIpv4) == 50);
static_assert(recordSizeOf(kStandardIpv6) == 74);

// IPFIX: the standard rows as their elements, under the standard layout's template IDs.
inline constexpr auto kIpfixIpv4 = ipfixFormOf(kStandardIpv4);
inline constexpr auto kIpfixIpv6 = ipfixFormOf(kStandardIpv6);
static_assert(recordSizeOf(kIpfixIpv4) == 58);
static_assert(recordSizeOf(kIpfixIpv6) == 82);
inline constexpr auto kIpfixOtherV6 = ipfixFormOf(kStandardOtherV6);
static_assert(recordSizeOf(kIpfixOtherV6) == 81);

// The width of a layout's byte and packet counts.
template <const auto& Layout>
constexpr std::uint16_t counterLength() {
  for (const LayoutField& f : Layout.fields) {
    if (f.source == FieldSource::Bytes) return f.specifier.length;
  }
  return 0;
}

// The largest count a 4-byte field carries. A flow whose count passes it in one cycle goes out as
// several records of its key, whose counts add up to the flow's: a collector sums them, and none
// sees a wrapped count.
inline constexpr std::uint64_t kLargest32BitCount = 0xFFFFFFFFu;

// The records that a flow of `bytes` and `packets` takes in a layout of 4-byte counts.
constexpr std::uint64_t recordsForCounts(std::uint64_t bytes, std::uint64_t packets) {
  const auto parts = [](std::uint64_t count) { return count == 0 ? 1 : (count - 1) / kLargest32BitCount + 1; };
  const std::uint64_t forBytes = parts(bytes);
  const std::uint64_t forPackets = parts(packets);
  return forBytes > forPackets ? forBytes : forPackets;
}

// Part `part` of `records` equal parts of `count`, the first ones taking the remainder.
constexpr std::uint64_t countPart(std::uint64_t count, std::uint64_t records, std::uint64_t part) {
  return count / records + (part < count % records ? 1 : 0);
}

// A layout as the builders use it: its template ID, record size and fields.
struct LayoutView {
  std::uint16_t templateId;
  std::size_t recordSize;
  std::span<const LayoutField> fields;
};

template <std::size_t N>
constexpr LayoutView viewOf(const RecordLayout<N>& layout) {
  return {layout.templateId, recordSizeOf(layout), layout.fields};
}

// Calls `use.template operator()<Layout>()` with the layout of `fields` in `format` for `Family`:
// the one place that says which layout the settings and a family take.
template <AddressFamily Family, typename Use>
constexpr void withLayout(NetflowFields fields, ExportFormat format, Use&& use) {
  constexpr bool v6 = Family == AddressFamily::IPv6;
  if (format == ExportFormat::Ipfix) {
    if constexpr (v6) {
      use.template operator()<kIpfixIpv6>();
    } else {
      use.template operator()<kIpfixIpv4>();
    }
  } else if (fields == NetflowFields::Standard) {
    if constexpr (v6) {
      use.template operator()<kStandardIpv6>();
    } else {
      use.template operator()<kStandardIpv4>();
    }
  } else if constexpr (v6) {
    use.template operator()<kSpecifiedIpv6>();
  } else {
    use.template operator()<kSpecifiedIpv4>();
  }
}

template <AddressFamily Family, typename Use>
constexpr void withLayout(NetflowFields fields, Use&& use) {
  withLayout<Family>(fields, ExportFormat::NetflowV9, std::forward<Use>(use));
}

// The same for the kind K: its family's, but for the standard layout's kind of IPv6 other than TCP
// and UDP, which has a template of its own (in IPFIX too).
template <FlowKind K, typename Use>
constexpr void withKindLayout(NetflowFields fields, ExportFormat format, Use&& use) {
  if constexpr (K == FlowKind::OtherV6) {
    if (format == ExportFormat::Ipfix) {
      use.template operator()<kIpfixOtherV6>();
      return;
    }
    if (fields == NetflowFields::Standard) {
      use.template operator()<kStandardOtherV6>();
      return;
    }
  }
  withLayout<K == FlowKind::TCPv4 || K == FlowKind::UDPv4 ? AddressFamily::IPv4 : AddressFamily::IPv6>(
      fields, format, std::forward<Use>(use));
}
template <FlowKind K, typename Use>
constexpr void withKindLayout(NetflowFields fields, Use&& use) {
  withKindLayout<K>(fields, ExportFormat::NetflowV9, std::forward<Use>(use));
}

// The layout of the run's NETFLOW_FIELDS and EXPORT_FORMAT for one kind known at run time.
inline LayoutView layoutOfKind(NetflowFields fields, FlowKind kind, ExportFormat format = ExportFormat::NetflowV9) {
  LayoutView view{};
  const auto pick = [&]<const auto & Layout>() { view = viewOf(Layout); };
  visitFlowKind(kind, [&](auto row) { withKindLayout<decltype(row)::value>(fields, format, pick); });
  return view;
}

// The layout of the run's NETFLOW_FIELDS and EXPORT_FORMAT for one family known at run time.
constexpr LayoutView layoutFor(NetflowFields fields, ExportFormat format, AddressFamily family) {
  LayoutView view{};
  const auto pick = [&]<const auto & Layout>() { view = viewOf(Layout); };
  if (family == AddressFamily::IPv6) {
    withLayout<AddressFamily::IPv6>(fields, format, pick);
  } else {
    withLayout<AddressFamily::IPv4>(fields, format, pick);
  }
  return view;
}
constexpr LayoutView layoutFor(NetflowFields fields, AddressFamily family) {
  return layoutFor(fields, ExportFormat::NetflowV9, family);
}

// The largest record of any layout, for the packet buffers.
inline constexpr std::size_t kLargestRecordSize = recordSizeOf(kIpfixIpv6);

// The times a record is written with: the time base and the header's "now".
struct RecordClock {
  std::int64_t timeBase = 0;
  std::int64_t now = 0;
};

// What the records of one builder call share: their times and the capture interface's index.
struct RecordContext {
  RecordClock clock;
  std::uint32_t inputInterface = 0;
};

// Milliseconds since the base of a packet time, modulo 2^32 as the field wraps: never before the
// run's first second, and never after the header's time (a packet in the header's own second is
// not in its future).
constexpr std::uint32_t switchedPreciseMilliseconds(const RecordClock& clock, const PacketTime& time) {
  const std::int64_t second = static_cast<std::uint32_t>(time.sec);
  if (second <= clock.timeBase) return 1000u;
  std::int64_t milliseconds = (second - clock.timeBase) * 1000 + static_cast<std::uint32_t>(time.usec) / 1000u % 1000u;
  const std::int64_t header = (clock.now - clock.timeBase) * 1000;
  if (clock.now > clock.timeBase && milliseconds > header) milliseconds = header;
  return static_cast<std::uint32_t>(milliseconds);
}

// Milliseconds since 1970 of a packet time, with the same bounds as the switched times: never
// before the run's first second, never after the header's time.
constexpr std::uint64_t epochMilliseconds(const RecordClock& clock, const PacketTime& time) {
  const std::int64_t second = static_cast<std::uint32_t>(time.sec);
  std::int64_t milliseconds = second <= clock.timeBase
                                  ? (clock.timeBase + 1) * 1000
                                  : second * 1000 + static_cast<std::uint32_t>(time.usec) / 1000u % 1000u;
  if (clock.now > clock.timeBase && milliseconds > clock.now * 1000) milliseconds = clock.now * 1000;
  return static_cast<std::uint64_t>(milliseconds);
}

// The counts a record is written with: the flow's, or a part of them where the flow is written as
// several records.
struct RecordCounts {
  std::uint64_t bytes = 0;
  std::uint64_t packets = 0;
};

// Writes one field of the flow of `key` and `flow`, `Length` bytes, and never any other number:
// each branch states it when compiling, so that a record's fields fill exactly the room checked
// for the whole record. Addresses, ports and protocol are the key's, the counts `counts`, the
// rest the record's.
template <FieldSource Source, std::uint16_t Length, typename Out, typename Key, typename Record>
void writeField(Out& out, const Key& key, const Record& flow, const RecordCounts& counts, const RecordContext& context,
                bool icmp) {
  using S = FieldSource;
  const RecordClock& clock = context.clock;
  if constexpr (Source == S::SrcAddr) {
    static_assert(Length == sizeof key.srcAddr);
    // The addresses are in network order already, as captured.
    out.bytes(&key.srcAddr, sizeof key.srcAddr);
  } else if constexpr (Source == S::DstAddr) {
    static_assert(Length == sizeof key.dstAddr);
    out.bytes(&key.dstAddr, sizeof key.dstAddr);
  } else if constexpr (Source == S::InputInterface) {
    if constexpr (Length == 4) {
      out.u32(context.inputInterface);
    } else {
      static_assert(Length == 2);
      out.u16(kExportInputInterface);
    }
  } else if constexpr (Source == S::OutputInterface) {
    if constexpr (Length == 4) {
      out.u32(kOutputInterface);
    } else {
      static_assert(Length == 2);
      out.u16(kOutputInterface);
    }
  } else if constexpr (Source == S::SrcPort) {
    static_assert(Length == 2);
    out.u16(key.srcPort);
  } else if constexpr (Source == S::DstPort) {
    static_assert(Length == 2);
    // ICMP carries its type and code as the source port; both port fields show them.
    out.u16(icmp ? key.srcPort : key.dstPort);
  } else if constexpr (Source == S::Bytes || Source == S::Packets) {
    const std::uint64_t count = Source == S::Bytes ? counts.bytes : counts.packets;
    if constexpr (Length == 8) {
      out.u64(count);
    } else {
      // The writer has split a flow whose count does not fit (recordsForCounts).
      static_assert(Length == 4);
      out.u32(static_cast<std::uint32_t>(count));
    }
  } else if constexpr (Source == S::FirstSeconds || Source == S::LastSeconds) {
    static_assert(Length == 4);
    out.u32(switchedMilliseconds(clock.timeBase, (Source == S::FirstSeconds ? flow.firstSeen : flow.lastSeen).sec));
  } else if constexpr (Source == S::FirstMilliseconds || Source == S::LastMilliseconds) {
    static_assert(Length == 4);
    out.u32(switchedPreciseMilliseconds(clock, Source == S::FirstMilliseconds ? flow.firstSeen : flow.lastSeen));
  } else if constexpr (Source == S::FirstEpochMilliseconds || Source == S::LastEpochMilliseconds) {
    static_assert(Length == 8);
    out.u64(epochMilliseconds(clock, Source == S::FirstEpochMilliseconds ? flow.firstSeen : flow.lastSeen));
  } else if constexpr (Source == S::TcpFlags) {
    static_assert(Length == 1);
    if constexpr (std::is_same_v<Record, TcpFlowRecord>) {
      out.u8(key.protocol == kProtocolTcp ? flow.tcpFlags : 0);
    } else {
      out.u8(0);
    }
  } else if constexpr (Source == S::Tos) {
    static_assert(Length == 1);
    out.u8(flow.tos);
  } else if constexpr (Source == S::Protocol) {
    static_assert(Length == 1);
    out.u8(key.protocol);
  } else if constexpr (Source == S::IcmpTypeCode) {
    static_assert(Length == 2);
    out.u16(icmp ? key.srcPort : 0);
  } else {
    static_assert(Source == S::Direction && Length == 1);
    out.u8(0);
  }
}

// Writes one record of the flow of `key` and `flow` as `Layout`, a layout known when compiling,
// says: its fields are written one after another with no look at the table at run time. A cycle
// writes millions. The key's width is the layout's address family.
template <const auto& Layout, typename Key, typename Record>
void writeRecordAs(ByteWriter& out, const Key& key, const Record& flow, const RecordCounts& counts,
                   const RecordContext& context) {
  constexpr bool kV6 = sizeof key.srcAddr == 16;
  static_assert(Layout.fields[0].source == FieldSource::SrcAddr &&
                Layout.fields[0].specifier.length == sizeof key.srcAddr);
  const bool icmp = key.protocol == (kV6 ? kProtocolIcmpV6 : kProtocolIcmp);
  // One look at the room for the whole record; each field then writes exactly its length.
  std::uint8_t* const room = out.room(recordSizeOf(Layout));
  if (room == nullptr) return;
  UncheckedByteWriter record(room);
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (writeField<Layout.fields[I].source, Layout.fields[I].specifier.length>(record, key, flow, counts, context, icmp),
     ...);
  }
  (std::make_index_sequence<Layout.fields.size()>{});
}

template <const auto& Layout, typename Key, typename Record>
void writeRecordAs(ByteWriter& out, const Key& key, const Record& flow, const RecordContext& context) {
  writeRecordAs<Layout>(out, key, flow, RecordCounts{flow.bytes, flow.packets}, context);
}

}  // namespace qvt::netflow
