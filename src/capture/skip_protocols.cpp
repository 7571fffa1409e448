/*
 * Turns a comma-separated text of protocol numbers into a list, and such a list into a capture
 * filter expression. The parser strips the blanks from each field and lets checkEntry judge it, so
 * a bad field costs one warning and the others still count. The filter builder writes the same
 * list twice through appendTerms, once per IP version. No state is kept between calls.
 */
#include "capture/skip_protocols.hpp"

namespace qvt {
namespace {

// White space as the C locale has it; bytes outside ASCII are neither blanks nor digits.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

enum class EntryCheck { Accepted, NotANumber, OutOfRange };

// Writes number only when it returns Accepted. A sign makes the entry NotANumber, while leading
// zeros pass: "007" gives 7.
EntryCheck checkEntry(const std::string& entry, std::int32_t& number) {
  if (entry.empty()) return EntryCheck::NotANumber;
  std::int32_t value = 0;
  bool tooLarge = false;
  for (const char c : entry) {
    if (!isDigit(c)) return EntryCheck::NotANumber;
    // Once past 255 the value only grows: stop counting, so that no digit string can overflow.
    if (!tooLarge) value = value * 10 + (c - '0');
    // The scan goes on after this, since a later non-digit still decides: "256" is OutOfRange,
    // "256x" is NotANumber.
    if (value > 255) tooLarge = true;
  }
  if (tooLarge) return EntryCheck::OutOfRange;
  number = value;
  return EntryCheck::Accepted;
}

// An empty list appends nothing.
void appendTerms(std::string& out, std::string_view term, const std::vector<std::int32_t>& protocols) {
  for (std::size_t i = 0; i < protocols.size(); ++i) {
    if (i > 0) out += " or ";
    out += term;
    out += std::to_string(protocols[i]);
  }
}

}  // namespace

std::vector<std::int32_t> parseandValidateProtocols(Logger& logger, std::string_view skipProtocols) {
  std::vector<std::int32_t> protocols;
  std::size_t start = 0;
  // An empty field between commas, as in "6,,17", is checked and warned about, but a final comma
  // adds no field: after "6," start equals the size.
  while (start < skipProtocols.size()) {
    std::size_t comma = skipProtocols.find(',', start);
    if (comma == std::string_view::npos) comma = skipProtocols.size();
    std::string entry;
    for (const char c : skipProtocols.substr(start, comma - start)) {
      if (!isBlank(c)) entry += c;
    }
    start = comma + 1;

    std::int32_t number = 0;
    switch (checkEntry(entry, number)) {
      case EntryCheck::NotANumber:
        QVT_LOG(logger, LogLevel::Warning, "PRODUCER", "parseandValidateProtocols",
                "Invalid protocol number received in skipProtocols, skipping : ", entry);
        break;
      case EntryCheck::OutOfRange:
        QVT_LOG(logger, LogLevel::Warning, "PRODUCER", "parseandValidateProtocols",
                "Protocol number out of range (0-255) in skipProtocols, skipping : ", entry);
        break;
      case EntryCheck::Accepted:
        QVT_LOG(logger, LogLevel::Info, "PRODUCER", "parseandValidateProtocols", "Protocol number ", number,
                " is added for skipping.");
        protocols.push_back(number);
        break;
    }
  }
  return protocols;
}

std::string generateFilterExpression(const std::vector<std::int32_t>& protocols) {
  std::string expression = "not (";
  appendTerms(expression, "ip proto ", protocols);
  expression += ") and not (";
  appendTerms(expression, "ip6 proto ", protocols);
  expression += ")";
  return expression;
}

}  // namespace qvt
