// Makes a search term and a directory from the input and aborts unless the search's walk, sent
// down one of its ways by the input too, finds exactly the names that asking the engine about
// each name alone finds. The term is the input's text up to its first zero byte where the input
// begins with an even byte, and otherwise one of the terms the walk's differential test makes
// (tests/models/random_search.hpp); the rest of the input chooses the names and the way. The
// needle and run scans' two bodies are held against each other on the directory's bytes, with
// needles and sets cut from the term.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/scan_agreement.hpp"
#include "internal/models/name_search.hpp"
#include "internal/models/pattern.hpp"
#include "internal/models/user.hpp"
#include "tests/models/random_search.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t at = 0;
  // Two bytes a choice; none left reads as zero.
  random_search::Choices choices([&](std::size_t) {
    std::size_t value = 0;
    for (int k = 0; k < 2 && at < input.size(); ++k) value = value << 8 | static_cast<unsigned char>(input[at++]);
    return value;
  });
  std::string term;
  if (!input.empty() && static_cast<unsigned char>(input[0]) % 2 == 0) {
    const std::size_t end = std::min(input.find('\0', 1), input.size());
    term = input.substr(1, end - 1);
    at = std::min(end + 1, input.size());
  } else {
    at = input.empty() ? 0 : 1;
    term = random_search::TermMaker(choices).Term();
  }
  const auto pattern = models::CompilePattern(term);
  if (!pattern) return 0;

  const bool ascii = choices.OneIn(3);
  models::Users::Builder builder;
  std::size_t longest = 0;
  for (const auto& name : random_search::Names(choices, term, choices.Below(300), ascii)) {
    builder.Add(name, "pw", "tok");
    longest = std::max(longest, name.size());
  }
  const models::Users users = std::move(builder).Build();
  const models::SearchTuning tuning = random_search::Tuning(choices);
  const models::NameColumn column{users.Names().bytes, users.Names().starts, longest,
                                  models::AllAscii(users.Names().bytes)};
  const auto found = models::SearchNames(column, **pattern, {}, tuning);
  if (!found) std::abort();
  std::vector<std::uint32_t> expected;
  for (std::size_t i = 0; i < users.Size(); ++i) {
    const auto name = users.Entry(i).Username;
    if ((*pattern)->Match(re2::StringPiece(name.data(), name.size()), 0, name.size(), RE2::UNANCHORED, nullptr, 0)) {
      expected.push_back(static_cast<std::uint32_t>(i));
    }
  }
  if (*found != expected) std::abort();

  scan::Needles needles;
  for (std::size_t from = 0; from < term.size(); from += 5)
    needles.Add(std::string_view(term).substr(from, 1 + from % 7));
  fuzz_support::CheckNeedleScanAgrees(needles, users.Names().bytes);
  // Sets of ASCII ranges and runs of every length, from threes of the term's bytes.
  scan::ByteRuns runs;
  for (std::size_t from = 0; from + 2 < term.size(); from += 3) {
    const auto a = static_cast<unsigned char>(term[from] & 0x7F);
    const auto b = static_cast<unsigned char>(term[from + 1] & 0x7F);
    const scan::ByteRuns::Range range{std::min(a, b), std::max(a, b)};
    runs.Add(&range, 1, 1 + static_cast<unsigned char>(term[from + 2]) % scan::ByteRuns::kLongest);
  }
  fuzz_support::CheckRunScanAgrees(runs, users.Names().bytes);
  return 0;
}
