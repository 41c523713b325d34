// Line reader: the one way srcmix reads text, from listings and sources alike.
#pragma once

#include <cstring>
#include <string_view>

#include "io/input.h"

// The most characters a line keeps; the rest of a longer line is read and dropped.
constexpr unsigned line_limit = 2048;

// Reads one line of in into buf (at most limit characters and a terminator), dropping every
// carriage return and consuming the line feed. With no buffer and limit 0 it skips a line.
// Does nothing when limit > 0 and buf is null, or when in is null.
void read_line(char* buf, unsigned limit, Tinput* in);

// Reads one line as read_line does and returns its text as a string reader of buf would see
// it (up to a zero byte): a view into the stream's own buffer when the line lies there whole
// and needs no change, else into buf. The view lasts until the next read of in.
std::string_view read_line_text(char* buf, unsigned limit, Tinput* in);

// The first limit characters of the line at in's position, as read_line_text would give them,
// without reading the rest of a longer line: the caller finds the next line elsewhere.
std::string_view read_line_start(char* buf, unsigned limit, Tinput* in);

// What a reader of the line as a terminated string sees: the text before its first zero byte.
inline std::string_view text_of(std::string_view line) {
  const void* nul = std::memchr(line.data(), '\0', line.size());
  return nul == nullptr ? line : line.substr(0, static_cast<const char*>(nul) - line.data());
}

// Where the first line feed, carriage return or zero byte of p[0..n) is; n when none is.
size_t first_line_special(const char* p, size_t n);

// True once in has met its end or failed: a read error ends every reading loop as the end
// would, so an unreadable file can never make a loop spin.
inline bool stream_ended(const Tinput* in) { return in->eof() || in->error(); }
