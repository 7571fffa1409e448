#include "config/properties_reader.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <optional>
#include <thread>

#include "config/collector_list.hpp"
#include "platform/file_open.hpp"

namespace qvt {
namespace {

constexpr const char* kFunction = "readConfigFile";
constexpr std::uint64_t kMegabyte = 1048576;

// Blanks around a value are not part of it (a line feed cannot be there: it ends the value).
bool isValueBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r'; }

// The value without blanks around it.
std::string_view trimmed(std::string_view value) {
  while (!value.empty() && isValueBlank(value.front())) value.remove_prefix(1);
  while (!value.empty() && isValueBlank(value.back())) value.remove_suffix(1);
  return value;
}

// A decimal number and nothing else: an optional sign, then digits. "0x10", "7abc", "2s" and
// "1 000" are no numbers. Digits beyond what any range here admits make it out of range.
enum class NumberForm { Number, NotANumber, TooLarge };

NumberForm decimalNumber(std::string_view value, std::int64_t& number) {
  std::size_t i = 0;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  if (i == value.size()) return NumberForm::NotANumber;
  std::int64_t magnitude = 0;
  bool tooLarge = false;
  for (; i < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '9') return NumberForm::NotANumber;
    // Past 2^40 no range is met any more: stop counting, so that no digit string overflows.
    if (!tooLarge) magnitude = magnitude * 10 + (value[i] - '0');
    if (magnitude > (std::int64_t{1} << 40)) tooLarge = true;
  }
  if (tooLarge) return NumberForm::TooLarge;
  number = negative ? -magnitude : magnitude;
  return NumberForm::Number;
}

// How an ERROR names what KRT_IP takes.
constexpr const char* kCollectorListForm = "IPv4 or IPv6 collectors, each with an optional port, comma-separated";

// Entries of a skip list, split at commas as the capture filter's reader splits them: a comma at
// the very end adds no entry.
std::size_t skipListEntries(std::string_view list) {
  if (list.empty()) return 0;
  std::size_t entries = 1 + static_cast<std::size_t>(std::ranges::count(list, ','));
  if (list.back() == ',') --entries;
  return entries;
}

enum class KeyWord {
  LogSize,
  FlowHoldingDuration,
  AnalyserThreadsCount,
  CapturePeriod,
  LogLevel,
  Packets,
  SensorNic,
  SkipProtocols,
  QvtNic,
  KrtIp,
  ListenerPort,
  Debug,
  MaxFlows,
  ExportRate,
  SourceId,
  NetflowFields,
  ExportFormat,
  ExportOptions,
  TemplateRefresh
};

struct KeyWordEntry {
  std::string_view word;
  KeyWord id;
};

// Tried in this order; the first word that the key contains decides.
// No word contains another, so the order decides only for a key that holds two of them.
constexpr std::array<KeyWordEntry, 19> kKeyWords{{
    {"LOG_SIZE", KeyWord::LogSize},
    {"FLOW_HOLDING_DURATION", KeyWord::FlowHoldingDuration},
    {"ANALYSER_THREADS_COUNT", KeyWord::AnalyserThreadsCount},
    {"CAPTURE_PERIOD", KeyWord::CapturePeriod},
    {"LOGLEVEL", KeyWord::LogLevel},
    {"PACKETS", KeyWord::Packets},
    {"SENSOR_NIC", KeyWord::SensorNic},
    {"SKIP_PROTOCOLS", KeyWord::SkipProtocols},
    {"QVT_NIC", KeyWord::QvtNic},
    {"KRT_IP", KeyWord::KrtIp},
    {"LISTENER_PORT", KeyWord::ListenerPort},
    {"DEBUG", KeyWord::Debug},
    {"MAX_FLOWS", KeyWord::MaxFlows},
    {"EXPORT_RATE", KeyWord::ExportRate},
    {"SOURCE_ID", KeyWord::SourceId},
    {"NETFLOW_FIELDS", KeyWord::NetflowFields},
    {"EXPORT_OPTIONS", KeyWord::ExportOptions},
    {"TEMPLATE_REFRESH", KeyWord::TemplateRefresh},
    {"EXPORT_FORMAT", KeyWord::ExportFormat},
}};

bool isBlank(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// A key may hold line feeds (a line without '=' joins the next key) and other control bytes:
// written as escapes, so that the record stays one line of text.
std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool control = (byte < 0x20 && c != '\t') || byte == 0x7f;
    if (!control) {
      out.push_back(c);
      continue;
    }
    out.push_back('\\');
    if (c == '\n') {
      out.push_back('n');
    } else if (c == '\r') {
      out.push_back('r');
    } else {
      out.push_back('x');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    }
  }
  return out;
}

// Printed values and keys are cut here: a key can span many lines without '='.
constexpr std::size_t kMostShownBytes = 256;

std::string shown(std::string_view text) {
  std::string out = printable(text.substr(0, kMostShownBytes));
  if (text.size() > kMostShownBytes) out += "...";
  return out;
}

struct NumberRange {
  std::int64_t lowest;
  std::int64_t highest;
  const char* unit;  // after the range in the ERROR record: "" or " s", " MB"
};

constexpr NumberRange kLogSizeRange{1, kMostLogSizeMegabytes, " MB"};
constexpr NumberRange kFlowHoldingRange{1, kMostFlowHoldingSeconds, " s"};
constexpr NumberRange kCapturePeriodRange{1, kMostCapturePeriodSeconds, " s"};
constexpr NumberRange kLogLevelRange{0, 5, ""};
constexpr NumberRange kTrialPacketsRange{1, 10000000, ""};
constexpr NumberRange kListenerPortRange{1, 65535, ""};
constexpr NumberRange kMaxFlowsRange{0, kMostFlowBudget, ""};
constexpr NumberRange kExportRateRange{0, kMostExportRate, ""};
constexpr NumberRange kSourceIdRange{0, 4294967295, ""};
// A day: a collector that restarts waits no longer than that for the templates it lost.
constexpr NumberRange kTemplateRefreshRange{0, 86400, " s"};

class PairApplier {
 public:
  PairApplier(RunSettings& settings, Logger& logger, ConfigOutcome& outcome)
      : settings_(settings),
        logger_(logger),
        outcome_(outcome),
        analyserRange_{1, analyserThreadLimit(std::thread::hardware_concurrency()), ""} {}

  // `hasEquals`: the pair was written with its '=' (only the text's last pair can lack one).
  void apply(std::string_view key, std::string_view value, bool hasEquals) {
    for (const KeyWordEntry& entry : kKeyWords) {
      if (key.find(entry.word) != std::string_view::npos) {
        applyKeyWord(entry, trimmed(value));
        return;
      }
    }
    // A typo or a key in the wrong case would otherwise be ignored without a word. Blank lines
    // (and the empty pass after a final line feed) are not settings.
    if (isBlank(key) && isBlank(value)) return;
    std::string line = shown(key);
    if (hasEquals) {
      line.push_back('=');
      line.append(shown(value));
    }
    if (admit()) QVT_LOG(logger_, LogLevel::Warning, "MAIN", kFunction, "Unknown setting ignored : ", line);
  }

  // A line over the length limit, left out before the pairs were read.
  void skipLongLine(std::size_t lineNumber, std::string_view line) {
    if (admit()) {
      QVT_LOG(logger_, LogLevel::Error, "MAIN", kFunction, "Setting line longer than ", kMostSettingsLineBytes,
              " bytes skipped, line ", lineNumber, " : ", shown(line));
    }
  }

  // A file of many lines would otherwise fill the log queue with their records before the writer
  // runs; past the limit they are counted, and the count is the last record.
  void reportLeftOutRecords() {
    if (leftOut_ > 0) {
      QVT_LOG(logger_, LogLevel::Warning, "MAIN", kFunction,
              "Too many settings lines, records left out of the log : ", leftOut_);
    }
  }

 private:
  bool admit() {
    if (records_ < kMostSettingsRecords) {
      ++records_;
      return true;
    }
    ++leftOut_;
    return false;
  }

  // A decimal number within the range, or an ERROR naming key and value; the setting then keeps
  // what it had.
  std::optional<std::int64_t> number(const KeyWordEntry& entry, std::string_view value, const NumberRange& range) {
    std::int64_t parsed = 0;
    const NumberForm form = decimalNumber(value, parsed);
    if (form == NumberForm::NotANumber) {
      if (admit()) {
        QVT_LOG(logger_, LogLevel::Error, "MAIN", kFunction, "Invalid number for ", entry.word,
                ", keeping the default. Value is : ", shown(value));
      }
      return std::nullopt;
    }
    if (form == NumberForm::TooLarge || parsed < range.lowest || parsed > range.highest) {
      if (admit()) {
        QVT_LOG(logger_, LogLevel::Error, "MAIN", kFunction, "Invalid value for ", entry.word, " (from ", range.lowest,
                " to ", range.highest, range.unit, "), keeping the default. Value is : ", shown(value));
      }
      return std::nullopt;
    }
    return parsed;
  }

  std::optional<std::int32_t> number32(const KeyWordEntry& entry, std::string_view value, const NumberRange& range) {
    const auto parsed = number(entry, value, range);
    if (!parsed) return std::nullopt;
    return static_cast<std::int32_t>(*parsed);
  }

  void rejectValue(const KeyWordEntry& entry, std::string_view value, std::string_view limit) {
    if (admit()) {
      QVT_LOG(logger_, LogLevel::Error, "MAIN", kFunction, "Invalid value for ", entry.word, " (", limit,
              "), keeping the default. Value is : ", shown(value));
    }
  }

  // The setting's own record, under the same limit as the complaints.
  template <typename... Values>
  void config(const Values&... values) {
    if (admit()) QVT_LOG(logger_, LogLevel::Config, "MAIN", kFunction, values...);
  }

  void applyKeyWord(const KeyWordEntry& entry, std::string_view value) {
    switch (entry.id) {
      case KeyWord::LogSize:
        if (auto mb = number32(entry, value, kLogSizeRange)) {
          outcome_.maxLogFileSize = static_cast<std::uint64_t>(*mb) * kMegabyte;
          config("Log file size is set as : ", *mb, "MB.");
        }
        break;
      case KeyWord::FlowHoldingDuration:
        // No wait between two exports would be a busy loop of exports.
        if (auto d = number32(entry, value, kFlowHoldingRange)) {
          settings_.flowHoldingDuration = *d;
          config("Flow holding duration for sender thread is : ", *d, "s");
        }
        break;
      case KeyWord::AnalyserThreadsCount:
        // Without an analyser every packet would be captured and thrown away; thousands of
        // threads would exhaust the host before the first batch.
        if (auto count = number32(entry, value, analyserRange_)) {
          settings_.analyserThreadCount = *count;
          outcome_.analyserCountGiven = true;
          config("Analyser thread count is : ", *count);
        }
        break;
      case KeyWord::CapturePeriod:
        // A batch holds this many seconds of packets in memory; 0 would close one per packet.
        if (auto period = number32(entry, value, kCapturePeriodRange)) {
          settings_.capturePeriod = *period;
          config("Capture period for producer is : ", *period, "s.");
        }
        break;
      case KeyWord::LogLevel:
        if (auto level = number32(entry, value, kLogLevelRange)) {
          settings_.specifiedLogLevel = *level;
          config("specifiedLogLevel is : ", *level);
        }
        break;
      case KeyWord::Packets:
        if (auto count = number32(entry, value, kTrialPacketsRange)) {
          settings_.TestPacketsCount = *count;
          config("TestPacketsCount is : ", *count);
        }
        break;
      case KeyWord::SensorNic:
        settings_.nicName.assign(value);
        config("NIC is : ", shown(settings_.nicName));
        break;
      case KeyWord::SkipProtocols:
        // There are 256 protocol numbers; a longer list only slows the filter's compilation.
        if (skipListEntries(value) > kMostSkipProtocols) {
          rejectValue(entry, value, "at most 256 protocol numbers");
          break;
        }
        settings_.skipProtocols.assign(value);
        config("skipProtocols is set to : ", shown(settings_.skipProtocols));
        break;
      case KeyWord::QvtNic:
        settings_.nicName.assign(value);
        config("New NIC is : ", shown(settings_.nicName));
        break;
      case KeyWord::KrtIp:
        // A list without a single collector would give a run that sends nothing. The entries
        // that are not collectors are named when the sockets are made; the others are used.
        if (!hasUsableCollector(parseCollectorList(std::string(value), 0))) {
          rejectValue(entry, value, kCollectorListForm);
          break;
        }
        settings_.serverIP.assign(value);
        config("serverIP is : ", settings_.serverIP);
        break;
      case KeyWord::ListenerPort:
        // The socket's 16-bit field would otherwise send to another port than the one given.
        if (auto port = number32(entry, value, kListenerPortRange)) {
          settings_.listenerPort = *port;
          config("listenerPort is : ", *port);
        }
        break;
      case KeyWord::MaxFlows:
        if (auto flows = number32(entry, value, kMaxFlowsRange)) {
          settings_.maxFlows = *flows;
          config("Flow budget is : ", *flows, *flows == 0 ? " (no limit)" : " flows");
        }
        break;
      case KeyWord::Debug:
        settings_.debugMode = true;
        config("Debug is set to TRUE.");
        break;
      case KeyWord::ExportRate:
        if (auto rate = number32(entry, value, kExportRateRange)) {
          settings_.exportRate = *rate;
          config("Export rate in packets per second is : ", *rate);
        }
        break;
      case KeyWord::SourceId:
        if (auto id = number(entry, value, kSourceIdRange)) {
          settings_.exportSourceId = static_cast<std::uint32_t>(*id);
          config("Export source id is : ", settings_.exportSourceId);
        }
        break;
      case KeyWord::ExportFormat:
        applyExportFormat(entry, value);
        break;
      case KeyWord::NetflowFields:
        applyNetflowFields(entry, value);
        break;
      case KeyWord::ExportOptions:
        applyExportOptions(entry, value);
        break;
      case KeyWord::TemplateRefresh:
        if (auto seconds = number32(entry, value, kTemplateRefreshRange)) {
          settings_.templateRefresh = *seconds;
          config("Template refresh in seconds is : ", *seconds, *seconds == 0 ? " (once a cycle)" : "");
        }
        break;
    }
  }

  void applyExportOptions(const KeyWordEntry& entry, std::string_view name) {
    if (name == "on") {
      settings_.exportOptions = true;
    } else if (name == "off") {
      settings_.exportOptions = false;
    } else {
      rejectValue(entry, name, "on or off");
      return;
    }
    config("Export options are : ", name);
  }

  void applyExportFormat(const KeyWordEntry& entry, std::string_view name) {
    if (name == "netflow9") {
      settings_.exportFormat = ExportFormat::NetflowV9;
    } else if (name == "ipfix") {
      settings_.exportFormat = ExportFormat::Ipfix;
    } else {
      rejectValue(entry, name, "netflow9 or ipfix");
      return;
    }
    config("Export format is : ", name);
  }

  void applyNetflowFields(const KeyWordEntry& entry, std::string_view name) {
    if (name == "specified") {
      settings_.netflowFields = NetflowFields::Specified;
    } else if (name == "standard") {
      settings_.netflowFields = NetflowFields::Standard;
    } else {
      rejectValue(entry, name, "specified or standard");
      return;
    }
    config("NetFlow fields are : ", name);
  }

  RunSettings& settings_;
  Logger& logger_;
  ConfigOutcome& outcome_;
  const NumberRange analyserRange_;
  std::size_t records_ = 0;
  std::uint64_t leftOut_ = 0;
};

// Text mode: a carriage return directly before a line feed is dropped. A line longer than the
// limit is left out whole, with an ERROR naming its number.
std::string shortLinesWithoutCarriageReturns(std::string_view text, PairApplier& applier) {
  std::string out;
  out.reserve(text.size());
  std::size_t lineNumber = 0;
  for (std::size_t start = 0; start < text.size();) {
    ++lineNumber;
    const std::size_t lineFeed = text.find('\n', start);
    const std::size_t end = lineFeed == std::string_view::npos ? text.size() : lineFeed;
    std::string_view line = text.substr(start, end - start);
    if (lineFeed != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMostSettingsLineBytes) {
      applier.skipLongLine(lineNumber, line);
    } else {
      out.append(line);
      if (lineFeed != std::string_view::npos) out.push_back('\n');
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

ConfigOutcome applyProperties(std::string_view rawText, RunSettings& settings, Logger& logger) {
  ConfigOutcome outcome;
  outcome.fileOpened = true;
  PairApplier applier(settings, logger, outcome);
  const std::string text = shortLinesWithoutCarriageReturns(rawText, applier);
  const std::string_view rest(text);

  // The key runs up to the next '=', the value up to the next line feed; a line without '='
  // becomes the front of the next key. The last pair counts even without a final line feed.
  std::size_t position = 0;
  for (;;) {
    const std::size_t equals = rest.find('=', position);
    const std::string_view key =
        rest.substr(position, equals == std::string_view::npos ? std::string_view::npos : equals - position);
    std::string_view value;
    const bool hasEquals = equals != std::string_view::npos;
    bool atEnd = !hasEquals;
    if (!atEnd) {
      const std::size_t lineEnd = rest.find('\n', equals + 1);
      value =
          rest.substr(equals + 1, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - equals - 1);
      atEnd = lineEnd == std::string_view::npos;
      position = atEnd ? rest.size() : lineEnd + 1;
    }
    applier.apply(key, value, hasEquals);
    if (atEnd) break;
  }
  applier.reportLeftOutRecords();
  if (!outcome.analyserCountGiven) {
    QVT_LOG(logger, LogLevel::Config, "MAIN", kFunction,
            "Didn't receive analyser thread count, count is set by default to : ", settings.analyserThreadCount);
  }
  return outcome;
}

ConfigOutcome readConfigFile(const std::string& serverHomePath, RunSettings& settings, Logger& logger) {
  const std::string configFilePath = serverHomePath + "conf/sensor/Conf.properties";
  QVT_LOG(logger, LogLevel::Config, "MAIN", kFunction, "configFilePath is : ", configFilePath);

  std::FILE* file = platform::openRegularFileForReading(configFilePath);
  if (!file) {
    QVT_LOG(logger, LogLevel::Error, "MAIN", kFunction, "Error in reading the configFile, stopping packet capture.");
    return ConfigOutcome{};
  }
  // One byte past the limit tells a file at the limit from a longer one (a sparse file of
  // gigabytes included), without reading the rest.
  std::string text(kMostSettingsBytes + 1, '\0');
  std::size_t size = 0;
  for (std::size_t got = 0;
       size < text.size() && (got = std::fread(text.data() + size, 1, text.size() - size, file)) > 0;) {
    size += got;
  }
  std::fclose(file);
  text.resize(size);
  if (size > kMostSettingsBytes) {
    // The line that the limit cuts is left out too: half a value is a wrong value.
    const std::size_t lastLineFeed = std::string_view(text).substr(0, kMostSettingsBytes).rfind('\n');
    text.resize(lastLineFeed == std::string::npos ? 0 : lastLineFeed + 1);
    QVT_LOG(logger, LogLevel::Error, "MAIN", kFunction, "Settings file larger than ", kMostSettingsBytes,
            " bytes, reading only its lines within the first ", kMostSettingsBytes, " bytes : ", configFilePath);
  }

  return applyProperties(text, settings, logger);
}

}  // namespace qvt
