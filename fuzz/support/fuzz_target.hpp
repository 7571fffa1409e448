// What every fuzz target gives: the libFuzzer entry point, and the inputs that the packets of a
// real capture make for it. The same target links either with libFuzzer or with the replay main.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "support/capture_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace qvt::fuzz {

using Input = std::vector<std::uint8_t>;

// The target's inputs made from the packets of one capture file, in the target's own input form;
// none for the targets that read text.
std::vector<Input> inputsFromCapture(const std::vector<CaptureRecord>& records);

}  // namespace qvt::fuzz
