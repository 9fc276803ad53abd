#pragma once

#include <re2/re2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "internal/errors/errors.hpp"

namespace models {

// Whether no byte of `text` is from 0x80 up.
inline bool AllAscii(std::string_view text) {
  std::uint64_t bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    bits |= word;
  }
  for (; i < text.size(); ++i) bits |= static_cast<unsigned char>(text[i]);
  return (bits & 0x8080808080808080u) == 0;
}

// The names of a directory as it holds them: their texts end to end, where each begins (one
// start more than the names), the length of the longest, and whether all are ASCII.
struct NameColumn {
  std::string_view bytes;
  std::span<const std::uint32_t> starts;
  std::size_t longest = 0;
  bool ascii = false;

  [[nodiscard]] std::size_t Size() const { return starts.empty() ? 0 : starts.size() - 1; }
  [[nodiscard]] std::string_view Text(std::size_t i) const {
    return {bytes.data() + starts[i], starts[i + 1] - starts[i]};
  }
};

// The characters outside ASCII that the engine's lower-case mapping puts on an ASCII letter.
// The literals that the engine says every match of a term holds come in that mapping, so a name
// may hold one with such a character in place of the letter although its bytes do not; the walk
// asks the engine about every name holding one of these where a literal has its letter. A test
// holds this list against the engine's own tables.
struct FoldedIntoAscii {
  char letter;
  std::string_view utf8;
};
inline constexpr std::array<FoldedIntoAscii, 2> kFoldedIntoAscii = {{
    {'s', "\xC5\xBF"},      // U+017F LATIN SMALL LETTER LONG S
    {'k', "\xE2\x84\xAA"},  // U+212A KELVIN SIGN
}};

// Where the search's walk changes its way over many names. The defaults are the service's; the
// tests lower them to take every way on small directories.
struct SearchTuning {
  // Names between two looks at the stop token.
  std::size_t chunk = 4096;
  // From how many names on a walk is split across the worker pool: below it, handing parts to
  // other threads costs more than it saves (measured with bench/directory_bench).
  std::size_t split_from = std::size_t{1} << 14;
  // Names per instruction of the program that each thread taking part in a split walk compiles
  // a copy of: a copy costs about a microsecond an instruction, and a name asked in a run some
  // tens of nanoseconds, so a thread that would take fewer names than this costs more CPU than
  // it saves time.
  std::size_t names_per_copied_instruction = 10;
  // Names per instruction of the program from which the literals every match holds are looked
  // for: finding them compiles the term once more, about a microsecond an instruction, where
  // asking the engine costs some tens of nanoseconds a name.
  std::size_t names_per_instruction_for_literals = 64;
  // Names from which the runs of bytes that every match holds are looked for (where no literal
  // is): reading them asks the engine about each of the term's atoms, some microseconds each.
  std::size_t byte_runs_from = 4096;
  // The largest program whose matching runs of names are searched for their first match, from
  // which the walk goes on past it: finding where that match begins compiles the program once
  // more, reversed, at its first use. A larger program's runs are halved instead.
  int leftmost_up_to = 4096;
  // The bytes of the names that are asked about together, each followed by a line feed.
  std::size_t run_bytes = 4096;
  // The size of a program above which the UTF-8 reading of a term in runs is compiled once for
  // all the threads of a walk, not once for each: a run is one question for hundreds of names, so
  // the lock that the engine takes around each question of a shared program costs little there,
  // and a copy costs its compile. A thread asking names one at a time has its own.
  int shared_runs_from = 2048;
  // The size of a program above which the Latin-1 reading of an ASCII term is worth its compile
  // and the test of each name for ASCII: a large UTF-8 program comes of classes such as \pL, whose
  // Latin-1 program is a small part of it, quicker to compile and to build the states of.
  int latin1_from = 512;
};

// The places of the names that `pattern` matches anywhere, in directory order: the same as
// asking the engine about each name, in fewer questions. `pattern` is the term as
// CompilePattern gave it, and stays the calling thread's own; each other thread that takes part
// in the walk compiles its own copies. Where the term allows, only names holding a literal that
// every match holds, or a run of bytes that every match is, are asked, and those in runs of
// names, one line a name; names that are
// ASCII are asked with the term read in Latin-1 where that reads it as UTF-8 does. Polls `stop`
// every `tuning.chunk` names and then fails with errors::Errc::kCancelled.
[[nodiscard]] errors::Result<std::vector<std::uint32_t>> SearchNames(const NameColumn& names, const re2::RE2& pattern,
                                                                     const std::stop_token& stop,
                                                                     const SearchTuning& tuning = {});

}  // namespace models
