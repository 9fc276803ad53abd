// Runs a fuzz target once on each input named on the command line (files, or folders whose
// files are taken in name order), as libFuzzer would, so that the committed seeds and past
// findings stay regression cases in builds without libFuzzer. Each input is copied so that it
// ends where readable memory ends: a read past it faults, in every build.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/guarded_room.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path path = argv[i];
    if (!fs::is_directory(path)) {
      inputs.push_back(path);
      continue;
    }
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(path)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    inputs.insert(inputs.end(), files.begin(), files.end());
  }
  for (const fs::path& input : inputs) {
    std::ifstream file(input, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot read %s\n", input.c_str());
      return 1;
    }
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    test_support::GuardedRoom room(bytes.size());
    if (!room.Mapped()) {
      std::fprintf(stderr, "cannot map room for %s\n", input.c_str());
      return 1;
    }
    const std::string_view guarded = room.AtEnd(bytes);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(guarded.data()), guarded.size());
  }
  std::printf("%zu inputs ran clean\n", inputs.size());
  return 0;
}
