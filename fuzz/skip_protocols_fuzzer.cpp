// The skip-protocol text through parseandValidateProtocols and generateFilterExpression.
//
// Input: the text of the "SKIP_PROTOCOLS" value, any bytes.
//
// The list must be what a plain reading of the rules gives (comma-separated entries, white space
// dropped, decimal digits only, 0 to 255), and its filter must be the expected text and compile
// with the capture library for an Ethernet link.
#include <pcap/pcap.h>

#include <string>
#include <string_view>

#include "capture/skip_protocols.hpp"
#include "support/fuzz_check.hpp"
#include "support/fuzz_target.hpp"

namespace qvt::fuzz {
namespace {

// Compiling takes time in proportion to the terms and tells nothing more past a few of them.
constexpr std::size_t kCompiledTermsAtMost = 64;

std::vector<std::int32_t> expectedList(std::string_view text) {
  std::vector<std::int32_t> list;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    std::string digits;
    bool number = true;
    for (std::size_t i = start; i < end; ++i) {
      const char c = text[i];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') continue;
      if (c < '0' || c > '9') number = false;
      digits += c;
    }
    start = end + 1;
    if (!number || digits.empty()) continue;
    const std::size_t firstNonZero = digits.find_first_not_of('0');
    const std::string significant = firstNonZero == std::string::npos ? "0" : digits.substr(firstNonZero);
    if (significant.size() > 3 || std::stoi(significant) > 255) continue;
    list.push_back(std::stoi(significant));
  }
  return list;
}

std::string expectedFilter(const std::vector<std::int32_t>& list) {
  std::string v4;
  std::string v6;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const std::string separator = i == 0 ? "" : " or ";
    v4 += separator + "ip proto " + std::to_string(list[i]);
    v6 += separator + "ip6 proto " + std::to_string(list[i]);
  }
  return "not (" + v4 + ") and not (" + v6 + ")";
}

// As the capture installs it: optimisation off, netmask 0.
bool compiles(const std::string& filter) {
  static pcap_t* const link = pcap_open_dead(DLT_EN10MB, 65535);
  bpf_program program{};
  if (pcap_compile(link, &program, filter.c_str(), 0, 0) != 0) return false;
  pcap_freecode(&program);
  return true;
}

}  // namespace

std::vector<Input> inputsFromCapture(const std::vector<CaptureRecord>& /*records*/) { return {}; }

}  // namespace qvt::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qvt;
  using namespace qvt::fuzz;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static Logger logger;  // no file: records are formatted, then dropped at the end of the input

  const std::vector<std::int32_t> list = parseandValidateProtocols(logger, text);
  QVT_FUZZ_CHECK(list == expectedList(text));
  if (!list.empty()) {
    const std::string filter = generateFilterExpression(list);
    QVT_FUZZ_CHECK(filter == expectedFilter(list));
    if (list.size() <= kCompiledTermsAtMost) QVT_FUZZ_CHECK(compiles(filter));
  }
  logger.flushLogQueue();
  return 0;
}
