// Compiles arbitrary bytes as a search term and searches a few names with it. Aborts unless
// the memory stays within the engine's budget (in sanitizer builds, which can watch the heap)
// and the outcome agrees with two readings that do not walk the term:
// - the engine's own: a term it compiles as written (within our length and nesting limits)
//   compiles here exactly when it still compiles with every count of ten or more digits
//   written as 1001, which the engine refuses wherever it reads it as a count and keeps as
//   text where it is text; and a term compiles here with its text unchanged exactly when the
//   engine compiles it as written;
// - the other spelling of named groups: writing every "(?P<" as "(?<" changes neither
//   whether a term compiles nor its groups;
// - the term's shape (models::ShapeOf): no name it matches is shorter than its shortest
//   match, and one read as anchored at the start matches only from the start, and only a name
//   that begins with its prefix;
// - its alternatives at the top (models::BranchesOf): a name it matches holds, for one of them,
//   as many bytes in a row as that one's shortest match, each of its ASCII bytes or from 0x80 up;
//   and the least of their shortest matches is the term's.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/pattern.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define PATTERN_FUZZ_WATCHES_HEAP 1
#endif
#endif

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// Net heap growth since Watch(), and its peak.
class HeapWatch {
 public:
  static void Watch() {
    live_ = 0;
    peak_ = 0;
    watching_ = true;
  }
  static void Stop() { watching_ = false; }
  static std::int64_t Live() { return live_; }
  static std::int64_t Peak() { return peak_; }

  static void OnMalloc(const volatile void*, std::size_t size) {
    if (!watching_) return;
    const std::int64_t now = live_ += static_cast<std::int64_t>(size);
    if (now > peak_) peak_ = now;
  }
  static void OnFree(const volatile void* block) {
#ifdef PATTERN_FUZZ_WATCHES_HEAP
    if (watching_) live_ -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(block));
#else
    static_cast<void>(block);
#endif
  }

 private:
  static inline std::atomic<bool> watching_ = false;
  static inline std::atomic<std::int64_t> live_ = 0;
  static inline std::atomic<std::int64_t> peak_ = 0;
};

#ifdef PATTERN_FUZZ_WATCHES_HEAP
const bool kHeapWatched = __sanitizer_install_malloc_and_free_hooks(HeapWatch::OnMalloc, HeapWatch::OnFree) > 0;
#else
const bool kHeapWatched = false;
#endif

// A pattern holds its programs and their DFA caches, which the engine's budget bounds, and
// its parse, which the length limit bounds. Compiling and the first searches take scratch on
// top that does not grow with the term: up to 9 times the budget for terms whose programs
// come near the engine's limit, as measured.
constexpr std::int64_t kScratchFactor = 16;

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  for (std::size_t at = 0;;) {
    const auto next = text.find(from, at);
    out.append(text.substr(at, next - at));
    if (next == std::string_view::npos) return out;
    out.append(to);
    at = next + from.size();
  }
}

// The term with each number of ten or more digits in a count-shaped brace ({n}, {n,} or
// {n,m}, each number digits without a leading zero) written as 1001, wherever it stands.
std::string LongCountsAs1001(std::string_view term) {
  const auto digit = [term](std::size_t at) { return at < term.size() && term[at] >= '0' && term[at] <= '9'; };
  const auto number_end = [&](std::size_t at) {
    if (!digit(at)) return at;
    if (term[at] == '0') return at + 1;
    while (digit(at)) ++at;
    return at;
  };
  const auto number = [term](std::size_t from, std::size_t to) {
    return to - from >= 10 ? std::string("1001") : std::string(term.substr(from, to - from));
  };
  std::string out;
  std::size_t i = 0;
  while (i < term.size()) {
    const std::size_t low_end = term[i] == '{' ? number_end(i + 1) : i + 1;
    if (low_end == i + 1) {
      out.push_back(term[i++]);
      continue;
    }
    const bool two = low_end < term.size() && term[low_end] == ',';
    const std::size_t high_end = two ? number_end(low_end + 1) : low_end;
    if (high_end >= term.size() || term[high_end] != '}') {
      out.push_back(term[i++]);
      continue;
    }
    out += '{' + number(i + 1, low_end);
    if (two) out += ',' + number(low_end + 1, high_end);
    out += '}';
    i = high_end + 1;
  }
  return out;
}

bool EngineCompiles(std::string_view term) {
  return RE2(re2::StringPiece(term.data(), term.size()), models::PatternOptions()).ok();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view term(reinterpret_cast<const char*>(data), size);
  static const std::vector<std::string> kNames = {"ada.abara",         "bob",           "Peter",  "x\ny", "",
                                                  "\xC3\xA9t\xC3\xA9", "a{1000000000}", "(?<n>x)"};

  const std::int64_t budget = models::PatternOptions().max_mem();
  HeapWatch::Watch();
  auto pattern = models::CompilePattern(term);
  if (pattern) {
    // What the term's own reading tells a walk must hold for every name the engine matches:
    // none is shorter than the shortest match, and a term read as anchored at the start
    // matches only where a match begins at the start.
    const models::TermShape shape = models::ShapeOf(term);
    const auto branches = models::BranchesOf(term);
    std::size_t least = SIZE_MAX;
    for (const auto& branch : branches) least = std::min(least, branch.shortest);
    Check(least == shape.shortest);
    const auto held_in_a_row = [&](std::string_view name, const models::TermBranch& branch) {
      std::size_t row = 0;
      for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        row = byte >= 0x80 || branch.ascii[byte] ? row + 1 : 0;
        if (row >= branch.shortest) return true;
      }
      return branch.shortest == 0;
    };
    const auto check = [&](std::string_view name) {
      const re2::StringPiece text(name.data(), name.size());
      if (!(*pattern)->Match(text, 0, name.size(), RE2::UNANCHORED, nullptr, 0)) return;
      Check(name.size() >= shape.shortest);
      if (shape.anchored_start) Check((*pattern)->Match(text, 0, name.size(), RE2::ANCHOR_START, nullptr, 0));
      Check(name.starts_with(shape.prefix));
      Check(std::any_of(branches.begin(), branches.end(),
                        [&](const models::TermBranch& branch) { return held_in_a_row(name, branch); }));
    };
    for (const auto& name : kNames) check(name);
    check(term.substr(0, 64));
  }
  if (kHeapWatched) {
    Check(HeapWatch::Live() <= budget);
    Check(HeapWatch::Peak() <= kScratchFactor * budget);
  }
  HeapWatch::Stop();

  if (term.size() > models::kMaxTermLength) {
    Check(!pattern);
    return 0;
  }
  // With no more parentheses than the limit, the nesting cannot exceed it.
  const bool within_nesting =
      static_cast<std::size_t>(std::count(term.begin(), term.end(), '(')) <= models::kMaxGroupNesting;
  if (within_nesting) {
    const bool unchanged = pattern && (*pattern)->pattern() == term;
    const bool engine_compiles = unchanged || EngineCompiles(term);
    // Only a named group in the (?<name> spelling changes the text, and the engine refuses those.
    if (pattern) Check(engine_compiles == unchanged);
    if (pattern && !unchanged)
      Check(ReplaceAll((*pattern)->pattern(), "(?P<", "(?<") == ReplaceAll(term, "(?P<", "(?<"));
    if (engine_compiles) {
      const std::string rewritten = LongCountsAs1001(term);
      Check(static_cast<bool>(pattern) == (rewritten == term || EngineCompiles(rewritten)));
      if (!pattern) {
        Check(pattern.error() == boost::system::error_code(RE2::ErrorRepeatSize, models::PatternCategory()));
      }
    }
  }

  const std::string perl_spelling = ReplaceAll(term, "(?P<", "(?<");
  if (perl_spelling != term) {
    const auto other = models::CompilePattern(perl_spelling);
    Check(static_cast<bool>(other) == static_cast<bool>(pattern));
    if (other && pattern) {
      Check((*other)->NumberOfCapturingGroups() == (*pattern)->NumberOfCapturingGroups());
      Check((*other)->NamedCapturingGroups() == (*pattern)->NamedCapturingGroups());
    }
  }
  return 0;
}
