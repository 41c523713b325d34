// Window: the source lines that a reference's block shows around the line it names.
#pragma once

#include <cstdint>

// Lines shown on either side of the referenced line, unless a run asks for others.
constexpr uint32_t default_context = 3;
// More context than this is no longer a block around one line.
constexpr uint32_t most_context = 99;

// How a run's blocks look: the context on either side; whether a block leaves out the context
// lines that a block since the last function symbol's line showed already; and whether the
// back mark compares with the lines before in the same function and file only, not with every
// line before in the listing.
struct Tblock_style {
  uint32_t context = default_context;
  bool compact = false;
  bool back_in_function = false;
};

// The first line that a window around line m can show, and so the first line to index.
constexpr uint32_t first_window_line(uint32_t m, uint32_t context) {
  return m > context ? m - context : 1;
}

// The source lines that the block of a reference to line s shows, first and last.
struct Twindow {
  uint32_t start;
  uint64_t end;  // may pass the 32-bit range
};
constexpr Twindow window_for(uint32_t s, uint32_t context) {
  return {first_window_line(s, context), uint64_t{s} + context};
}
