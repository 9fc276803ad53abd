#include "internal/models/name_search.hpp"

#include <re2/filtered_re2.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <numeric>
#include <string>
#include <utility>

#include "internal/models/pattern.hpp"
#include "internal/models/walk.hpp"
#include "internal/scan/byte_runs.hpp"
#include "internal/scan/needle.hpp"

namespace models {
namespace {

constexpr auto kNpos = std::string_view::npos;

bool HasLineFeed(std::string_view text) {
  return !text.empty() && std::memchr(text.data(), '\n', text.size()) != nullptr;
}

// An unanchored search that asks for no submatch: the engine's cheapest question.
bool Matched(const RE2& pattern, std::string_view text) {
  return pattern.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

// Whether the names may be asked in runs, one name a line, with ^ and $ read at the ends of
// each line ("(?m)" put before the term): every match in a name is then a match in its run, as a
// line feed stands where the name's text ended, and the ends of lines are where ^ and $ hold. Not
// where \A or \z hold only at the ends of the whole run, nor where the term turns that reading
// off again with (?-m). Read as plain text, so that a quoted or escaped spelling counts too: a
// term kept out of runs only costs time, one let in wrongly would lose matches.
bool RunsAllowed(std::string_view term) {
  if (term.find("\\A") != kNpos || term.find("\\z") != kNpos) return false;
  for (std::size_t at = term.find("(?"); at != kNpos; at = term.find("(?", at + 1)) {
    bool clearing = false;
    for (std::size_t i = at + 2; i < term.size() && std::string_view("imsU-").find(term[i]) != kNpos; ++i) {
      clearing = clearing || term[i] == '-';
      if (clearing && term[i] == 'm') return false;
    }
  }
  return true;
}

// The names of the first `sample` of `names` that hold one of `needles`.
std::size_t Holding(const scan::Needles& needles, const NameColumn& names, std::size_t sample) {
  const std::size_t end = std::min(sample, names.Size());
  const std::string_view text = names.bytes.substr(0, names.starts[end]);
  std::size_t holding = 0;
  for (std::size_t from = 0, i = 0;; ++holding) {
    const std::size_t at = scan::native::FindNeedle(needles, text, from);
    if (at == text.size()) return holding;
    while (names.starts[i + 1] <= at) ++i;
    from = names.starts[i + 1];
  }
}

// Literals of which every name that the term matches holds one, as the engine's prefilter finds
// them (lower-case, so looked for in either case), or none where the term requires none that can
// be looked for that way, or where most names hold one anyway. The engine gives a tree of the
// literals (all of these, or one of those); of its leaves, those are kept that the tree cannot do
// without: with every other leaf present, the tree still fails. Those outside ASCII go first, then
// those the most of the first names hold, so that what is kept can be looked for byte by byte and
// is found seldom. A literal with a letter that one of kFoldedIntoAscii lowers to brings that
// character's bytes as a literal of its own.
scan::Needles RequiredLiterals(std::string_view term, const NameColumn& names) {
  constexpr std::size_t kSample = 4096;
  const scan::Needles none;
  re2::FilteredRE2 filter(1);
  int id = 0;
  if (filter.Add(re2::StringPiece(term.data(), term.size()), PatternOptions(), &id) != RE2::NoError) return none;
  std::vector<std::string> atoms;
  filter.Compile(&atoms);
  const auto passes = [&filter](const std::vector<int>& present) {
    std::vector<int> passed;
    filter.AllPotentials(present, &passed);
    return !passed.empty();
  };
  if (atoms.empty() || passes({})) return none;
  // An atom's weight: whether it is ASCII, and how few of the sample hold it.
  std::vector<std::pair<bool, std::size_t>> weights;
  for (const auto& atom : atoms) {
    scan::Needles alone;
    const bool ascii = AllAscii(atom) && alone.Add(std::string_view(atom).substr(0, scan::Needles::kLongest));
    weights.emplace_back(ascii, ascii ? kSample - Holding(alone, names, kSample) : 0);
  }
  std::vector<int> order(atoms.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&weights](int a, int b) { return weights[a] < weights[b]; });
  std::vector<bool> kept(atoms.size(), true);
  for (const int atom : order) {
    kept[atom] = false;
    std::vector<int> present;
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      if (!kept[i]) present.push_back(static_cast<int>(i));
    }
    if (passes(present)) kept[atom] = true;
  }
  scan::Needles needles;
  std::string letters;
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    if (!kept[i]) continue;
    // A part of a literal is as required as the whole of it.
    const std::string_view needle = std::string_view(atoms[i]).substr(0, scan::Needles::kLongest);
    if (!AllAscii(needle) || !needles.Add(needle)) return none;
    letters.append(needle);
  }
  for (const auto& folded : kFoldedIntoAscii) {
    if (letters.find(folded.letter) != kNpos && !needles.Add(folded.utf8)) return none;
  }
  // Where most names hold one, the pass over their bytes only adds to asking them all.
  const std::size_t sample = std::min(kSample, names.Size());
  if (Holding(needles, names, sample) * 2 > sample) return none;
  return needles;
}

// Calls visit(i) for each name of [begin, end) holding a run that `runs` looks for, in order. The
// scan goes over the names end to end; where a run it found may have begun in an earlier name,
// it looks again from the start of the name the run ends in.
template <class Visit>
void EachHoldingRun(const scan::ByteRuns& runs, const NameColumn& names, std::size_t begin, std::size_t end,
                    const Visit& visit) {
  const auto& starts = names.starts;
  const std::size_t base = starts[begin];
  const std::string_view text(names.bytes.data() + base, starts[end] - base);
  std::size_t i = begin;
  for (std::size_t from = 0;;) {
    const std::size_t last = scan::native::FindRun(runs, text, from);
    if (last == text.size()) return;
    i = static_cast<std::size_t>(std::upper_bound(starts.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                                  starts.begin() + static_cast<std::ptrdiff_t>(end) + 1, base + last) -
                                 starts.begin()) -
        1;
    if (from >= starts[i] - base) {
      visit(i);
      from = starts[i + 1] - base;
    } else {
      from = starts[i] - base;
    }
  }
}

// Runs of bytes of which every name that the term matches holds one: for one of the term's
// alternatives at the top, as many bytes in a row as its shortest match (at most
// ByteRuns::kLongest), each one of the ASCII bytes its matches can hold or from 0x80 up. None where
// an alternative may match no bytes at all, where the alternatives are too many to look for, or
// where most of the first names hold such a run anyway. A set of more ranges than a scan takes
// is looked for as fewer, the smallest gaps between them filled.
scan::ByteRuns RunsRequired(std::string_view term, const NameColumn& names) {
  const scan::ByteRuns none;
  const auto branches = BranchesOf(term);
  if (branches.size() > scan::ByteRuns::kMost) return none;
  scan::ByteRuns runs;
  for (const auto& branch : branches) {
    if (branch.shortest == 0) return none;
    std::vector<scan::ByteRuns::Range> ranges;
    for (unsigned b = 0; b < 128; ++b) {
      if (!branch.ascii[b]) continue;
      unsigned last = b;
      while (last + 1 < 128 && branch.ascii[last + 1]) ++last;
      ranges.push_back({static_cast<unsigned char>(b), static_cast<unsigned char>(last)});
      b = last;
    }
    while (ranges.size() > scan::ByteRuns::kRanges) {
      std::size_t narrowest = 1;
      for (std::size_t r = 2; r < ranges.size(); ++r) {
        if (ranges[r].low - ranges[r - 1].high < ranges[narrowest].low - ranges[narrowest - 1].high) narrowest = r;
      }
      ranges[narrowest - 1].high = ranges[narrowest].high;
      ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(narrowest));
    }
    if (!runs.Add(ranges.data(), ranges.size(), std::min(branch.shortest, scan::ByteRuns::kLongest))) return none;
  }
  constexpr std::size_t kSample = 4096;
  const std::size_t sample = std::min(kSample, names.Size());
  std::size_t holding = 0;
  EachHoldingRun(runs, names, 0, sample, [&holding](std::size_t) { ++holding; });
  return holding * 2 > sample ? none : runs;
}

// A program compiled once for a walk, by the first thread that needs it, and then used by all.
class SharedProgram {
 public:
  // None where it does not compile.
  const RE2* Get(std::string_view text, std::int64_t budget) {
    std::call_once(once_, [&] {
      auto compiled = std::make_unique<const RE2>(re2::StringPiece(text.data(), text.size()), PatternOptions(budget));
      if (compiled->ok()) program_ = std::move(compiled);
    });
    return program_.get();
  }

 private:
  std::once_flag once_;
  std::unique_ptr<const RE2> program_;
};

// What a walk knows of its term before it reads a name, the same for every thread.
struct Plan {
  std::string_view term;        // as the engine reads it
  std::string run_term;         // the same with ^ and $ at the ends of each line
  const RE2* shared = nullptr;  // the caller's, compiled at the default budget
  // The caller's Latin-1 reading, where the term is ASCII, its program large enough to be worth it,
  // and it compiles: ASCII names are asked with that reading, each thread compiling its own.
  std::unique_ptr<const RE2> latin1;
  std::int64_t budget = 0;   // of the programs the walk compiles
  std::size_t least = 0;     // no shorter name matches
  std::string prefix;        // every match begins its name with these bytes
  scan::Needles needles;     // a name holding none of them does not match; none: no such test
  scan::ByteRuns byte_runs;  // a name holding no such run does not match; none: no such test
  bool runs = false;         // names may be asked in runs
  bool filtered = false;     // by a prefix, literals or runs: most names left are likely to match
  // The UTF-8 reading in runs, where it is large: one for all the walk's threads.
  bool share_runs = false;
  mutable SharedProgram runs_program;
};

// One thread's share of a walk, kept from part to part: the programs it compiled, and room for
// the names it asks about together. It holds about two runs' bytes and places beside its
// programs, however many names it walks.
class Asker {
 public:
  Asker(const Plan& plan, const NameColumn& names, const SearchTuning& tuning, bool calling)
      : plan_(plan), names_(names), tuning_(tuning), calling_(calling) {
    for (Lane& lane : lanes_) lane.text.reserve(tuning.run_bytes);
    lanes_[kLatin1].encoding = kLatin1;
    // Names left by a prefix or a literal mostly match: each is asked alone until it turns out
    // that few do.
    for (Lane& lane : lanes_) lane.dense = plan.filtered;
  }

  // Appends the names of [begin, end) that match to `found`, in order.
  void Walk(std::size_t begin, std::size_t end, std::vector<std::uint32_t>& found) {
    const std::size_t mark = found.size();
    // Each name that may match is asked, or put in a run, as soon as it is found: while its bytes
    // are at hand. Inlined into the pass, which runs it for every name of a term matching most.
    Collect(
        begin, end, [&](std::uint32_t i) __attribute__((always_inline)) {
          const std::string_view name = names_.Text(i);
          Lane& lane = lanes_[EncodingOf(name)];
          ++lane.asked;
          if (lane.dense || !Runs(lane)) {
            if (Alone(name, lane.encoding)) Keep(lane, i, found);
          } else {
            Add(lane, i, name, found);
          }
          if (lane.asked == kDecideAfter) Decide(lane, found);
        });
    for (Lane& lane : lanes_) Flush(lane, found);
    // The two lanes, and names too long for a run, give their matches out of order.
    if (shuffled_) std::sort(found.begin() + static_cast<std::ptrdiff_t>(mark), found.end());
    shuffled_ = false;
    last_kept_ = 0;
  }

 private:
  enum Encoding { kUtf8 = 0, kLatin1 = 1 };
  enum Form { kAlone = 0, kInRuns = 1 };

  // The names of one encoding asked about together: their texts, each followed by a line feed,
  // where each begins in it (and one start more, past the last line feed), and which name each is.
  struct Lane {
    Encoding encoding = kUtf8;
    std::string text;
    std::vector<std::uint32_t> starts;
    std::vector<std::uint32_t> places;
    bool tried = false;
    const RE2* program = nullptr;  // the term in runs; none where it does not compile so
    bool leftmost = false;         // a matching run is searched for its first match, not halved
    bool dense = false;            // so many names match that asking each alone is cheaper
    std::size_t asked = 0;
    std::size_t matched = 0;
  };

  // Compiled at the first need, once; none where a Latin-1 reading or the reading in runs does
  // not compile. The term alone in UTF-8 always gives one: the caller's own where its budget is
  // the walk's, and the caller's shared where a copy cannot be compiled.
  const RE2* Program(Encoding encoding, Form form) {
    if (tried_[encoding][form]) return programs_[encoding][form];
    tried_[encoding][form] = true;
    if (form == kInRuns && plan_.run_term == plan_.term) return programs_[encoding][form] = Program(encoding, kAlone);
    const bool term_itself = encoding == kUtf8 && form == kAlone;
    const RE2* program = nullptr;
    if (term_itself && calling_ && plan_.shared->options().max_mem() == plan_.budget) {
      program = plan_.shared;
    } else if (encoding == kLatin1 && form == kAlone && calling_) {
      program = plan_.latin1.get();
    } else {
      const std::string_view text = form == kAlone ? plan_.term : std::string_view(plan_.run_term);
      auto compiled =
          std::make_unique<const RE2>(re2::StringPiece(text.data(), text.size()),
                                      PatternOptions(plan_.budget, encoding == kLatin1 ? RE2::Options::EncodingLatin1
                                                                                       : RE2::Options::EncodingUTF8));
      if (compiled->ok()) {
        program = compiled.get();
        owned_[encoding][form] = std::move(compiled);
      } else if (term_itself) {
        program = plan_.shared;
      }
    }
    programs_[encoding][form] = program;
    return program;
  }

  Encoding EncodingOf(std::string_view name) {
    if (plan_.latin1 == nullptr || (!names_.ascii && !AllAscii(name))) return kUtf8;
    return Program(kLatin1, kAlone) != nullptr ? kLatin1 : kUtf8;
  }

  // Whether the lane's names go in runs.
  bool Runs(Lane& lane) {
    if (!lane.tried) {
      lane.tried = true;
      if (plan_.runs) {
        lane.program = lane.encoding == kUtf8 && plan_.share_runs ? plan_.runs_program.Get(plan_.run_term, plan_.budget)
                                                                  : Program(lane.encoding, kInRuns);
      }
      lane.leftmost = lane.program != nullptr && lane.program->ProgramSize() <= tuning_.leftmost_up_to;
    }
    return lane.program != nullptr;
  }

  bool Alone(std::string_view name, Encoding encoding) { return Matched(*Program(encoding, kAlone), name); }

  // Whether a name that its run matched, or that a match in its run began in, matches alone. The
  // reading in runs is the term's own on a name without a line feed.
  bool Resolve(const Lane& lane, std::string_view name) {
    return HasLineFeed(name) ? Alone(name, lane.encoding) : Matched(*lane.program, name);
  }

  void Keep(Lane& lane, std::uint32_t i, std::vector<std::uint32_t>& found) {
    // Places are kept one more than they are, so that none is kept before the first.
    shuffled_ = shuffled_ || last_kept_ > i;
    last_kept_ = i + 1;
    found.push_back(i);
    ++lane.matched;
  }

  // Calls visit(i) for each name of [begin, end) that may match, in order: each long enough and,
  // where the term begins every match with the same bytes, beginning with them; where the term
  // requires literals or runs of bytes, only those holding one, found in one pass over the
  // chunk's bytes.
  template <class Visit>
  void Collect(std::size_t begin, std::size_t end, const Visit& visit) {
    const auto& starts = names_.starts;
    const std::size_t least = plan_.least;
    if (plan_.byte_runs.Count() > 0) {
      EachHoldingRun(plan_.byte_runs, names_, begin, end, [&](std::size_t i) {
        if (starts[i + 1] - starts[i] >= least) visit(static_cast<std::uint32_t>(i));
      });
      return;
    }
    if (plan_.needles.Count() == 0) {
      const bool has_first = !plan_.prefix.empty();
      const char first = has_first ? plan_.prefix.front() : '\0';
      const char* const bytes = names_.bytes.data();
      const std::uint32_t* const at = starts.data();
      // Both tests without a branch between them: most names fail the first. A name of no bytes
      // at the end reads the terminating zero of the directory's run of names.
      const auto maybe = [at, bytes, least, has_first, first](std::size_t i) {
        const std::uint32_t start = at[i];
        const int long_enough = at[i + 1] - start >= least;
        const int first_fits = static_cast<int>(!has_first) | static_cast<int>(bytes[start] == first);
        return (long_enough & first_fits) != 0;
      };
      walk::Scan(begin, end, maybe, [&](std::size_t i) {
        if (names_.Text(i).starts_with(plan_.prefix)) visit(static_cast<std::uint32_t>(i));
        return false;
      });
      return;
    }
    const std::size_t base = starts[begin];
    const std::string_view text(names_.bytes.data() + base, starts[end] - base);
    std::size_t i = begin;
    for (std::size_t from = 0;;) {
      const std::size_t at = scan::native::FindNeedle(plan_.needles, text, from);
      if (at == text.size()) return;
      // The name the literal begins in; one that runs on into the next name only costs a question.
      i = static_cast<std::size_t>(std::upper_bound(starts.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                                    starts.begin() + static_cast<std::ptrdiff_t>(end) + 1, base + at) -
                                   starts.begin()) -
          1;
      if (starts[i + 1] - starts[i] >= least) visit(static_cast<std::uint32_t>(i));
      from = starts[i + 1] - base;
    }
  }

  void Add(Lane& lane, std::uint32_t i, std::string_view name, std::vector<std::uint32_t>& found) {
    if (name.size() >= tuning_.run_bytes) {
      if (Alone(name, lane.encoding)) Keep(lane, i, found);
      return;
    }
    if (lane.text.size() + name.size() + 1 > tuning_.run_bytes) Flush(lane, found);
    lane.starts.push_back(static_cast<std::uint32_t>(lane.text.size()));
    lane.places.push_back(i);
    lane.text.append(name);
    lane.text.push_back('\n');
  }

  void Flush(Lane& lane, std::vector<std::uint32_t>& found) {
    if (lane.places.empty()) return;
    lane.starts.push_back(static_cast<std::uint32_t>(lane.text.size()));
    if (lane.leftmost) {
      Leftmost(lane, found);
    } else {
      Halve(lane, 0, lane.places.size(), found);
    }
    lane.text.clear();
    lane.starts.clear();
    lane.places.clear();
  }

  // The run searched for its first match, whose beginning tells that no name before the one it
  // begins in matches: a match in any of them would be a match in the run, and begin earlier. A
  // match that stays inside that name is a match of the name; the search goes on past it.
  void Leftmost(Lane& lane, std::vector<std::uint32_t>& found) {
    const std::string_view text(lane.text.data(), lane.text.size() - 1);  // without the last line feed
    const re2::StringPiece piece(text.data(), text.size());
    const auto starts = lane.starts.begin();
    const std::size_t n = lane.places.size();
    for (std::size_t k = 0; k < n;) {
      re2::StringPiece match;
      if (!lane.program->Match(piece, lane.starts[k], text.size(), RE2::UNANCHORED, &match, 1)) return;
      const auto begin = static_cast<std::uint32_t>(match.data() - text.data());
      const std::size_t end = begin + match.size();
      const std::size_t m = static_cast<std::size_t>(std::upper_bound(starts + static_cast<std::ptrdiff_t>(k) + 1,
                                                                      starts + static_cast<std::ptrdiff_t>(n), begin) -
                                                     starts) -
                            1;
      const std::size_t name_end = lane.starts[m + 1] - 1;
      const std::string_view name(lane.text.data() + lane.starts[m], name_end - lane.starts[m]);
      if ((end <= name_end && !HasLineFeed(name)) || Resolve(lane, name)) Keep(lane, lane.places[m], found);
      k = m + 1;
    }
  }

  // Names [a, b) of the run asked together, and where they match, each half again, down to single
  // names.
  void Halve(Lane& lane, std::size_t a, std::size_t b, std::vector<std::uint32_t>& found) {
    const std::string_view text(lane.text.data() + lane.starts[a], lane.starts[b] - 1 - lane.starts[a]);
    if (!Matched(*lane.program, text)) return;
    if (b - a == 1) {
      if (!HasLineFeed(text) || Alone(text, lane.encoding)) Keep(lane, lane.places[a], found);
      return;
    }
    const std::size_t mid = a + (b - a) / 2;
    Halve(lane, a, mid, found);
    Halve(lane, mid, b, found);
  }

  // Where many of the names asked match, a run costs more than it saves: each match is a
  // question of its own, and a longer one. After every kDecideAfter names (those in its run
  // asked first) a lane asks each name alone while more than one in four of them match (one in
  // sixteen for a halved run, which asks twice at every step), and goes back to runs below half
  // that.
  static constexpr std::size_t kDecideAfter = 64;
  void Decide(Lane& lane, std::vector<std::uint32_t>& found) {
    Flush(lane, found);
    const std::size_t share = lane.leftmost ? 4 : 16;
    if (lane.matched * share > lane.asked) {
      lane.dense = true;
    } else if (lane.matched * share * 2 < lane.asked) {
      lane.dense = false;
    }
    lane.asked = 0;
    lane.matched = 0;
  }

  const Plan& plan_;
  const NameColumn& names_;
  const SearchTuning& tuning_;
  const bool calling_;
  std::unique_ptr<const RE2> owned_[2][2];
  const RE2* programs_[2][2] = {};
  bool tried_[2][2] = {};
  Lane lanes_[2];
  bool shuffled_ = false;        // a match of this chunk came before one kept already
  std::uint32_t last_kept_ = 0;  // one more than the place kept last in this chunk
};

// The askers of one walk, one for each thread that takes part at once: a part takes one that is
// free, or makes one, and gives it back when it ends. The first made asks with the programs that
// the caller compiled already.
class Askers {
 public:
  Askers(const Plan& plan, const NameColumn& names, const SearchTuning& tuning)
      : plan_(plan), names_(names), tuning_(tuning) {}

  class Lease {
   public:
    Lease(Askers& askers, Asker* asker) : askers_(askers), asker_(asker) {}
    ~Lease() {
      const std::lock_guard lock(askers_.mutex_);
      askers_.free_.push_back(asker_);
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;

    Asker* operator->() const { return asker_; }

   private:
    Askers& askers_;
    Asker* asker_;
  };

  Lease Take() {
    const std::lock_guard lock(mutex_);
    if (free_.empty()) {
      all_.push_back(std::make_unique<Asker>(plan_, names_, tuning_, all_.empty()));
      return {*this, all_.back().get()};
    }
    Asker* const asker = free_.back();
    free_.pop_back();
    return {*this, asker};
  }

 private:
  const Plan& plan_;
  const NameColumn& names_;
  const SearchTuning& tuning_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Asker>> all_;
  std::vector<Asker*> free_;
};

}  // namespace

errors::Result<std::vector<std::uint32_t>> SearchNames(const NameColumn& names, const RE2& pattern,
                                                       const std::stop_token& stop, const SearchTuning& tuning) {
  const std::string& term = pattern.pattern();
  const TermShape shape = ShapeOf(term);
  if (shape.shortest > names.longest) return std::vector<std::uint32_t>();
  Plan plan;
  plan.term = term;
  // Without a ^ or a $ anywhere in its text the reading in runs is the term's own.
  plan.run_term = term.find_first_of("^$") == kNpos ? term : "(?m)" + term;
  plan.shared = &pattern;
  plan.budget = WalkBudget(pattern.ProgramSize());
  // Read from the term, not asked of the engine: its range of possible matches is not always
  // right where a term ends in an assertion (for ^0+\B it begins with 00, and 01 matches).
  plan.prefix = shape.prefix;
  plan.least = std::max(shape.shortest, plan.prefix.size());
  plan.runs = RunsAllowed(term);
  plan.filtered = !plan.prefix.empty();
  if (AllAscii(term) && pattern.ProgramSize() > tuning.latin1_from) {
    auto latin1 = std::make_unique<const RE2>(re2::StringPiece(term.data(), term.size()),
                                              PatternOptions(plan.budget, RE2::Options::EncodingLatin1));
    if (latin1->ok()) plan.latin1 = std::move(latin1);
  }
  const auto program = static_cast<std::size_t>(std::max(1, pattern.ProgramSize()));
  if (plan.prefix.empty() && names.Size() >= tuning.names_per_instruction_for_literals * program) {
    plan.needles = RequiredLiterals(term, names);
    plan.filtered = plan.needles.Count() > 0;
  }
  if (plan.prefix.empty() && plan.needles.Count() == 0 && names.Size() >= tuning.byte_runs_from) {
    plan.byte_runs = RunsRequired(term, names);
    plan.filtered = plan.byte_runs.Count() > 0;
  }

  Askers askers(plan, names, tuning);
  // Gives false where the walk gave up.
  const auto walk = [&](std::size_t begin, std::size_t end, std::vector<std::uint32_t>& found, const auto& give_up) {
    const auto asker = askers.Take();
    // Room for every entry at once: the pages of what is never written are never touched,
    // and a search that matches most entries does not copy its list again and again.
    found.reserve(end - begin);
    for (std::size_t chunk = begin; chunk < end; chunk += tuning.chunk) {
      if (give_up()) return false;
      asker->Walk(chunk, std::min(end, chunk + tuning.chunk), found);
    }
    return true;
  };
  const std::size_t count = names.Size();
  // Each thread compiles a copy of the program that it asks names with: of the Latin-1 reading
  // where all are ASCII, of none where the UTF-8 one is shared, until many of its names match.
  plan.share_runs = plan.runs && pattern.ProgramSize() > tuning.shared_runs_from;
  const int copied = names.ascii && plan.latin1 ? plan.latin1->ProgramSize()
                     : plan.share_runs          ? (plan.latin1 ? plan.latin1->ProgramSize() : 1)
                                                : pattern.ProgramSize();
  const std::size_t threads =
      1 + count / std::max<std::size_t>(1, tuning.names_per_copied_instruction * static_cast<std::size_t>(copied));
  const walk::Split split(count, tuning.split_from, tuning.chunk, threads);
  std::vector<std::uint32_t> found;
  if (split.parts == 1) {
    if (!walk(0, count, found, [&] { return stop.stop_requested(); })) return errors::Errc::kCancelled;
    return found;
  }
  std::vector<std::vector<std::uint32_t>> parts(split.parts);
  const auto ran = walk::RunParts(count, split, stop,
                                  [&](std::size_t begin, std::size_t end, std::size_t part, const auto& give_up) {
                                    walk(begin, end, parts[part], give_up);
                                  });
  if (!ran) return ran.error();
  std::size_t total = 0;
  for (const auto& part : parts) total += part.size();
  found.reserve(total);
  for (auto& part : parts) {
    found.insert(found.end(), part.begin(), part.end());
    std::vector<std::uint32_t>().swap(part);
  }
  return found;
}

}  // namespace models
