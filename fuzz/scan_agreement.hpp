#pragma once

// For the targets whose input reaches the byte scans: each scan's native body must give what
// its scalar body gives, on the input as the target got it (the replay puts it where readable
// memory ends), from the start and then from just past each place where it stopped, as the
// JSON reader and writer go on after a stop.

#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "internal/scan/byte_runs.hpp"
#include "internal/scan/needle.hpp"
#include "internal/scan/scan.hpp"

namespace fuzz_support {

inline std::size_t End(std::size_t end) { return end; }
inline std::size_t End(scan::StringStop stop) { return stop.end; }

inline void CheckScansAgree(std::string_view text) {
  const auto check = [](bool same) {
    if (!same) std::abort();
  };
  const auto walk = [&](auto scalar, auto native) {
    for (std::size_t from = 0; from <= text.size();) {
      const auto stop = native(text, from);
      check(stop == scalar(text, from));
      from = End(stop) + 1;
    }
  };
  walk(scan::scalar::JsonWhitespaceEnd, scan::native::JsonWhitespaceEnd);
  walk(scan::scalar::JsonStringStop, scan::native::JsonStringStop);
  walk(scan::scalar::JsonCopyEnd, scan::native::JsonCopyEnd);
  // The sniffer reads a body from its start: starts that put the end at each place in a block.
  for (std::size_t from = 0; from < 16 && from <= text.size(); ++from) {
    check(scan::native::HasBinaryByte(text.substr(from)) == scan::scalar::HasBinaryByte(text.substr(from)));
  }
}

// The directory search's needle scan, from the start and then from just past each place where
// it found one, as the walk goes on past the name it found one in.
inline void CheckNeedleScanAgrees(const scan::Needles& needles, std::string_view text) {
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t found = scan::native::FindNeedle(needles, text, from);
    if (found != scan::scalar::FindNeedle(needles, text, from)) std::abort();
    from = found + 1;
  }
}

// The directory search's scan for runs of bytes, from the start and then from just past each
// run's last byte.
inline void CheckRunScanAgrees(const scan::ByteRuns& runs, std::string_view text) {
  for (std::size_t from = 0; from <= text.size();) {
    const std::size_t found = scan::native::FindRun(runs, text, from);
    if (found != scan::scalar::FindRun(runs, text, from)) std::abort();
    from = found + 1;
  }
}

}  // namespace fuzz_support
