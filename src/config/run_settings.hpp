// The settings of a run, read once from the properties file before the pipeline starts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qvt {

// The layout of the exported records: the two fixed templates of this exporter, or templates of
// their own IDs with the fields that collectors show in their usual views.
enum class NetflowFields : std::uint8_t { Specified, Standard };

// The protocol of the export packets: NetFlow version 9 (RFC 3954) or IPFIX (RFC 7011), whose
// records carry the standard fields under their IANA elements, with absolute times.
enum class ExportFormat : std::uint8_t { NetflowV9, Ipfix };

// Export packets per second that a stock collector on the same host takes without loss.
inline constexpr std::int32_t kDefaultExportRate = 10000;
inline constexpr std::uint32_t kDefaultExportSourceId = 300;

struct RunSettings {
  static constexpr std::int32_t kDefaultMaxFlows = 2'000'000;

  // Reset at the start of every run.
  std::int32_t TestPacketsCount = 10000000;
  bool debugMode = false;
  std::int32_t analyserThreadCount = 10;
  std::int32_t capturePeriod = 1;
  std::int32_t flowHoldingDuration = 60;
  // Flows held for the next export, every kind together, before the sender exports early; at
  // twice as many no new flow is taken in. 0: no limit.
  std::int32_t maxFlows = kDefaultMaxFlows;
  std::string skipProtocols;
  std::int32_t exportRate = kDefaultExportRate;  // export packets per second; 0: as fast as they go
  std::uint32_t exportSourceId = kDefaultExportSourceId;
  NetflowFields netflowFields = NetflowFields::Specified;
  ExportFormat exportFormat = ExportFormat::NetflowV9;
  // The standard fields, by NETFLOW_FIELDS or as IPFIX carries them.
  bool standardFields() const {
    return netflowFields == NetflowFields::Standard || exportFormat == ExportFormat::Ipfix;
  }
  // The options records (sampling, interface name) and how often the templates go out again
  // within a cycle; unset, each follows the layout (exportsOptions(), templateRefreshSeconds()).
  std::optional<bool> exportOptions;
  std::optional<std::int32_t> templateRefresh;  // seconds; 0: once a cycle

  // The standard layout's collectors expect sampling information and templates within seconds.
  static constexpr std::int32_t kStandardTemplateRefresh = 10;
  bool exportsOptions() const { return exportOptions.value_or(standardFields()); }
  std::int32_t templateRefreshSeconds() const {
    return templateRefresh.value_or(standardFields() ? kStandardTemplateRefresh : 0);
  }

  // Kept from one run to the next in the same process.
  std::int32_t listenerPort = 9996;
  std::string serverIP;
  std::string nicName;
  std::int32_t specifiedLogLevel = 0;

  // What every run starts from; the settings not listed keep their earlier values.
  void resetForRun() {
    TestPacketsCount = 10000000;
    debugMode = false;
    analyserThreadCount = 10;
    capturePeriod = 1;
    flowHoldingDuration = 60;
    maxFlows = kDefaultMaxFlows;
    skipProtocols.clear();
    exportRate = kDefaultExportRate;
    exportSourceId = kDefaultExportSourceId;
    netflowFields = NetflowFields::Specified;
    exportFormat = ExportFormat::NetflowV9;
    exportOptions.reset();
    templateRefresh.reset();
  }
};

}  // namespace qvt
