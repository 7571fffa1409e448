// The main of a fuzz target built without libFuzzer: runs the target once on every file it is
// given (its seed corpus and its regressions), then on the inputs made from the real captures,
// so that every input ever kept stays a test under any compiler. With --write-seeds it only
// writes the inputs made from the real captures into a folder, for a fuzzing run to start from.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "support/fuzz_target.hpp"

namespace {

using qvt::fuzz::Input;

// Each input in a block of exactly its size, as libFuzzer hands it over: the address sanitizer
// reports a read one byte past its end.
void runOnce(const Input& input) {
  auto block = std::make_unique<std::uint8_t[]>(input.size());
  if (!input.empty()) std::memcpy(block.get(), input.data(), input.size());
  LLVMFuzzerTestOneInput(block.get(), input.size());
}

bool readFile(const std::filesystem::path& path, Input& input) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  std::uint8_t chunk[65536];
  for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, in)) > 0;)
    input.insert(input.end(), chunk, chunk + got);
  const bool failed = std::ferror(in) != 0;
  std::fclose(in);
  return !failed;
}

// The files of a folder (one level, sorted, notes and hidden files left out), or the file itself.
std::vector<std::filesystem::path> inputFiles(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) {
    if (std::filesystem::exists(path, error)) files.push_back(path);
    return files;
  }
  for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.starts_with('.') || name.starts_with("README")) continue;
    if (entry.path().extension() == ".py" || entry.path().extension() == ".md") continue;
    files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

struct CaptureInputs {
  std::string name;  // the capture file's stem
  std::vector<Input> inputs;
};

// Inputs of every real capture; an unreadable capture is an error of the run.
bool inputsOfCaptures(const std::string& folder, std::vector<CaptureInputs>& all) {
  for (const std::string& file : qvt::fuzz::captureFilesIn(folder)) {
    std::vector<qvt::fuzz::CaptureRecord> records;
    std::string error;
    if (!qvt::fuzz::readCaptureRecords(file, records, error)) {
      std::fprintf(stderr, "cannot read %s: %s\n", file.c_str(), error.c_str());
      return false;
    }
    all.push_back({std::filesystem::path(file).stem().string(), qvt::fuzz::inputsFromCapture(records)});
  }
  return true;
}

int writeSeeds(const std::filesystem::path& folder) {
  const std::string captures = qvt::fuzz::captureFolder();
  if (captures.empty()) {
    std::printf("no capture folder (QVT_CORPUS_DIR): no seeds written\n");
    return 0;
  }
  std::vector<CaptureInputs> all;
  if (!inputsOfCaptures(captures, all)) return 1;
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  std::size_t written = 0;
  for (const CaptureInputs& capture : all) {
    for (std::size_t i = 0; i < capture.inputs.size(); ++i) {
      std::ofstream out(folder / (capture.name + "-" + std::to_string(i)), std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(capture.inputs[i].data()),
                static_cast<std::streamsize>(capture.inputs[i].size()));
      if (!out) {
        std::fprintf(stderr, "cannot write seeds into %s\n", folder.c_str());
        return 1;
      }
      ++written;
    }
  }
  std::printf("%zu seeds from %zu captures written to %s\n", written, all.size(), folder.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> paths;
  bool withCaptures = true;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--write-seeds" && i + 1 < argc) return writeSeeds(argv[++i]);
    if (argument == "--no-captures") {
      withCaptures = false;
    } else {
      paths.emplace_back(argument);
    }
  }

  std::size_t files = 0;
  for (const std::filesystem::path& path : paths) {
    for (const std::filesystem::path& file : inputFiles(path)) {
      Input input;
      if (!readFile(file, input)) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
      }
      runOnce(input);
      ++files;
    }
  }

  std::size_t fromCaptures = 0;
  std::size_t captureCount = 0;
  const std::string captures = withCaptures ? qvt::fuzz::captureFolder() : std::string();
  if (!captures.empty()) {
    std::vector<CaptureInputs> all;
    if (!inputsOfCaptures(captures, all)) return 1;
    for (const CaptureInputs& capture : all) {
      for (const Input& input : capture.inputs) runOnce(input);
      fromCaptures += capture.inputs.size();
    }
    captureCount = all.size();
  } else if (withCaptures) {
    std::printf("no capture folder (QVT_CORPUS_DIR): real captures not replayed\n");
  }
  std::printf("replayed %zu files and %zu inputs from %zu real captures\n", files, fromCaptures, captureCount);
  return 0;
}
