// Window: the source lines that a reference's block shows around the line it names.
#pragma once

#include <cstdint>

// Lines shown on either side of the referenced line.
constexpr uint32_t context_lines = 3;

// The first line that a window around line m can show, and so the first line to index.
constexpr uint32_t first_window_line(uint32_t m) {
  return m > context_lines ? m - context_lines : 1;
}

// The source lines that the block of a reference to line s shows, first and last.
struct Twindow {
  uint32_t start;
  uint64_t end;  // may pass the 32-bit range
};
constexpr Twindow window_for(uint32_t s) {
  return {first_window_line(s), uint64_t{s} + context_lines};
}
