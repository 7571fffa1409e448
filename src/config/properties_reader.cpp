#include "config/properties_reader.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <optional>

#include "platform/file_open.hpp"

namespace qvt {
namespace {

constexpr const char* kFunction = "readConfigFile";
constexpr std::uint64_t kMegabyte = 1048576;

// A base-10 signed 32-bit number at the start of the value: leading white space, an optional
// sign, digits up to the first other character. No digits, or a number out of range: none.
std::optional<std::int32_t> leadingInt32(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) negative = value[i++] == '-';
  const std::size_t firstDigit = i;
  std::int64_t magnitude = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (value[i] - '0');
    if (magnitude > std::int64_t{1} << 31) return std::nullopt;
  }
  if (i == firstDigit) return std::nullopt;
  const std::int64_t number = negative ? -magnitude : magnitude;
  if (number > INT32_MAX || number < INT32_MIN) return std::nullopt;
  return static_cast<std::int32_t>(number);
}

// The same for an unsigned 32-bit number: optional leading white space and '+', then digits.
std::optional<std::uint32_t> leadingUint32(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
  if (i < value.size() && value[i] == '+') ++i;
  const std::size_t firstDigit = i;
  std::uint64_t number = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    number = number * 10 + static_cast<std::uint64_t>(value[i] - '0');
    if (number > UINT32_MAX) return std::nullopt;
  }
  if (i == firstDigit) return std::nullopt;
  return static_cast<std::uint32_t>(number);
}

// The value without white space around it.
std::string_view trimmed(std::string_view value) {
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front()))) value.remove_prefix(1);
  while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
  return value;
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
  NetflowFields
};

struct KeyWordEntry {
  std::string_view word;
  KeyWord id;
};

// Tried in this order; the first word that the key contains decides.
// No word contains another, so the order decides only for a key that holds two of them.
constexpr std::array<KeyWordEntry, 16> kKeyWords{{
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

class PairApplier {
 public:
  PairApplier(RunSettings& settings, Logger& logger, ConfigOutcome& outcome)
      : settings_(settings), logger_(logger), outcome_(outcome) {}

  // `hasEquals`: the pair was written with its '=' (only the text's last pair can lack one).
  void apply(std::string_view key, std::string_view value, bool hasEquals) {
    for (const KeyWordEntry& entry : kKeyWords) {
      if (key.find(entry.word) != std::string_view::npos) {
        applyKeyWord(entry, value);
        return;
      }
    }
    // A typo or a key in the wrong case would otherwise be ignored without a word. Blank lines
    // (and the empty pass after a final line feed) are not settings.
    if (isBlank(key) && isBlank(value)) return;
    std::string line = printable(key);
    if (hasEquals) {
      line.push_back('=');
      line.append(printable(value));
    }
    QVT_LOG(logger_, LogLevel::Warning, "MAIN", kFunction, "Unknown setting ignored : ", line);
  }

 private:
  // A value that is not a number keeps the setting as it is, with an ERROR in place of the
  // setting's own record.
  std::optional<std::int32_t> number(const KeyWordEntry& entry, std::string_view value) {
    auto parsed = leadingInt32(value);
    if (!parsed) {
      QVT_LOG(logger_, LogLevel::Error, "MAIN", kFunction, "Invalid number for ", entry.word,
              ", keeping the default. Value is : ", value);
    }
    return parsed;
  }

  void rejectValue(const KeyWordEntry& entry, std::string_view value, std::string_view limit) {
    QVT_LOG(logger_, LogLevel::Error, "MAIN", kFunction, "Invalid value for ", entry.word, " (", limit,
            "), keeping the default. Value is : ", value);
  }

  void applyKeyWord(const KeyWordEntry& entry, std::string_view value) {
    switch (entry.id) {
      case KeyWord::LogSize:
        if (auto mb = number(entry, value)) {
          if (*mb < 1) {
            rejectValue(entry, value, "at least 1 MB");
          } else {
            outcome_.maxLogFileSize = static_cast<std::uint64_t>(*mb) * kMegabyte;
            QVT_LOG(logger_, LogLevel::Config, "MAIN", kFunction, "Log file size is set as : ", *mb, "MB.");
          }
        }
        break;
      case KeyWord::FlowHoldingDuration:
        if (auto d = number(entry, value)) {
          // No wait between two exports would be a busy loop of exports.
          if (*d < 1) {
            rejectValue(entry, value, "at least 1 s");
            break;
          }
          settings_.flowHoldingDuration = *d;
          QVT_LOG(logger_, LogLevel::Config, "MAIN", kFunction, "Flow holding duration for sender thread is : ", *d,
                  "s");
        }
        break;
      case KeyWord::AnalyserThreadsCount:
        if (auto count = number(entry, value)) {
          // Without an analyser every packet would be captured and thrown away.
          if (*count < 1) {
            rejectValue(entry, value, "at least 1");
          } else {
            settings_.analyserThreadCount = *count;
            outcome_.analyserCountGiven = true;
            QVT_LOG(logger_, LogLevel::Config, "MAIN", kFunction, "Analyser thread count is : ", *count);
          }
        }
        break;
      case KeyWord::CapturePeriod:
        if (auto period = number(entry, value)) {
          settings_.capturePeriod = *period;
          QVT_LOG(logger_, LogLevel::Config, "MAIN", kFunction, "Capture period for producer is : ", *period, "s.");
        }
        break;
      case KeyWord::LogLevel:
        if (auto level = number(entry, value)) {
          settings_.specifiedLogLevel = *level;
          QVT_LOG(logger_, LogLevel::Config, "MAIN", kFunction, "specifiedLogLevel is : ", *level);
        }
        break;
      case KeyWord::Packets:
        if (auto count = number(entry, value)) {
          settings_.TestPacketsCount = *count;
          QVT_LOG(logger_, LogLevel::Config, "MAIN", kFunction, "TestPacketsCount is : ", *count);
        }
        break;
      case KeyWord::SensorNic:
        settings_.nicName.assign(value);
        QVT_LOG(logger_, LogLevel::Config, "MAIN", kFunction, "NIC is : ", settings_.nicName);
        break;
      case KeyWord::SkipProtocols:
        settings_.skipProtocols.assign(value);
        QVT_LOG(logger_, LogLevel::Config, "MAIN", kFunction, "skipProtocols is set to : ", settings_.skipProtocols);
        break;
      case KeyWord::QvtNic:
        settings_.nicName.assign(value);
        QVT_LOG(logger_, LogLevel::Config, "MAIN", kFunction, "New NIC is : ", settings_.nicName);
        break;
      case KeyWord::KrtIp:
        settings_.serverIP.assign(value);
        QVT_LOG(logger_, LogLevel::Config, "MAIN", kFunction, "serverIP is : ", settings_.serverIP);
        break;
      case KeyWord::ListenerPort:
        if (auto port = number(entry, value)) {
          // The socket's 16-bit field would otherwise send to another port than the one given.
          if (*port < 1 || *port > 65535) {
            rejectValue(entry, value, "from 1 to 65535");
            break;
          }
          settings_.listenerPort = *port;
          QVT_LOG(logger_, LogLevel::Config, "MAIN", kFunction, "listenerPort is : ", *port);
        }
        break;
      case KeyWord::MaxFlows:
        if (auto flows = number(entry, value)) {
          if (*flows < 0) {
            rejectValue(entry, value, "not negative");
          } else {
            settings_.maxFlows = *flows;
            QVT_LOG(logger_, LogLevel::Config, "MAIN", kFunction, "Flow budget is : ", *flows,
                    *flows == 0 ? " (no limit)" : " flows");
          }
        }
        break;
      case KeyWord::Debug:
        settings_.debugMode = true;
        QVT_LOG(logger_, LogLevel::Config, "MAIN", kFunction, "Debug is set to TRUE.");
        break;
      case KeyWord::ExportRate:
        if (auto rate = number(entry, value)) {
          if (*rate < 0) {
            rejectValue(entry, value, "not negative");
          } else {
            settings_.exportRate = *rate;
            QVT_LOG(logger_, LogLevel::Config, "MAIN", kFunction, "Export rate in packets per second is : ", *rate);
          }
        }
        break;
      case KeyWord::SourceId:
        if (auto id = leadingUint32(value)) {
          settings_.exportSourceId = *id;
          QVT_LOG(logger_, LogLevel::Config, "MAIN", kFunction, "Export source id is : ", *id);
        } else {
          rejectValue(entry, value, "0 to 4294967295");
        }
        break;
      case KeyWord::NetflowFields:
        applyNetflowFields(entry, value);
        break;
    }
  }

  void applyNetflowFields(const KeyWordEntry& entry, std::string_view value) {
    const std::string_view name = trimmed(value);
    if (name == "specified") {
      settings_.netflowFields = NetflowFields::Specified;
    } else if (name == "standard") {
      settings_.netflowFields = NetflowFields::Standard;
    } else {
      rejectValue(entry, value, "specified or standard");
      return;
    }
    QVT_LOG(logger_, LogLevel::Config, "MAIN", kFunction, "NetFlow fields are : ", name);
  }

  RunSettings& settings_;
  Logger& logger_;
  ConfigOutcome& outcome_;
};

// Text mode: a carriage return directly before a line feed is dropped.
std::string withoutCarriageReturns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

ConfigOutcome applyProperties(std::string_view rawText, RunSettings& settings, Logger& logger) {
  ConfigOutcome outcome;
  outcome.fileOpened = true;
  const std::string text = withoutCarriageReturns(rawText);
  const std::string_view rest(text);
  PairApplier applier(settings, logger, outcome);

  // The key runs up to the next '=', the value up to the next line feed; a line without '='
  // becomes the front of the next key. The last pair counts even without a final line feed.
  std::size_t position = 0;
  for (;;) {
    const std::size_t equals = rest.find('=', position);
    const std::string_view key =
        rest.substr(position, equals == std::string_view::npos ? rest.npos : equals - position);
    std::string_view value;
    const bool hasEquals = equals != std::string_view::npos;
    bool atEnd = !hasEquals;
    if (!atEnd) {
      const std::size_t lineEnd = rest.find('\n', equals + 1);
      value = rest.substr(equals + 1, lineEnd == std::string_view::npos ? rest.npos : lineEnd - equals - 1);
      atEnd = lineEnd == std::string_view::npos;
      position = atEnd ? rest.size() : lineEnd + 1;
    }
    applier.apply(key, value, hasEquals);
    if (atEnd) break;
  }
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
  std::string text;
  char chunk[65536];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
  std::fclose(file);

  return applyProperties(text, settings, logger);
}

}  // namespace qvt
