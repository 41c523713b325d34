// Line reader: one line at a time from an input stream, carriage returns dropped.
#include "io/line_reader.h"

#include <algorithm>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// Appends the bytes of one piece of a line to buf, leaving out carriage returns and whatever
// passes the limit; returns the new count of stored characters.
unsigned store_piece(char* buf, unsigned limit, unsigned stored, const char* p, size_t len) {
  while (len > 0 && stored < limit) {
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', len));
    const size_t run = cr != nullptr ? static_cast<size_t>(cr - p) : len;
    const size_t take = std::min(run, size_t{limit - stored});
    std::memcpy(buf + stored, p, take);
    stored += static_cast<unsigned>(take);
    if (cr == nullptr) break;
    p = cr + 1;
    len -= run + 1;
  }
  return stored;
}

// read_line, returning the number of characters stored.
unsigned read_line_counted(char* buf, unsigned limit, Tinput* in) {
  if ((limit != 0 && buf == nullptr) || in == nullptr) return 0;
  unsigned stored = 0;
  for (;;) {
    size_t available = 0;
    const char* p = in->peek(available);
    if (available == 0) break;  // the end, or a read error
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', available));
    const size_t len = lf != nullptr ? static_cast<size_t>(lf - p) : available;
    if (buf != nullptr) stored = store_piece(buf, limit, stored, p, len);
    in->consume(lf != nullptr ? len + 1 : len);
    if (lf != nullptr) break;
  }
  if (buf != nullptr) buf[stored] = '\0';
  return stored;
}

bool is_line_special(char c) { return c == '\n' || c == '\r' || c == '\0'; }

#ifdef __SSE2__
// A mask of the bytes of p[0..16) that may be a line feed, carriage return or zero byte. XOR 6
// takes those three to 12, 11 and 6 and the tab, common in listings, to 15, and leaves every
// byte from 16 up at 16 or more, so one saturating subtraction keeps them and drops the tab; the
// few other control bytes it keeps are told apart by the caller.
unsigned special_candidates(const char* p) {
  const __m128i x =
      _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), _mm_set1_epi8(6));
  const __m128i kept = _mm_cmpeq_epi8(_mm_subs_epu8(x, _mm_set1_epi8(12)), _mm_setzero_si128());
  return static_cast<unsigned>(_mm_movemask_epi8(kept));
}
#endif

}  // namespace

// Most lines are shorter than 64 bytes: one block of four loads finds their end.
size_t first_line_special(const char* p, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  for (; i + 64 <= n; i += 64) {
    uint64_t mask = special_candidates(p + i) | uint64_t{special_candidates(p + i + 16)} << 16 |
                    uint64_t{special_candidates(p + i + 32)} << 32 |
                    uint64_t{special_candidates(p + i + 48)} << 48;
    for (; mask != 0; mask &= mask - 1) {
      const size_t at = i + static_cast<size_t>(__builtin_ctzll(mask));
      if (is_line_special(p[at])) return at;
    }
  }
  for (; i + 16 <= n; i += 16) {
    for (unsigned mask = special_candidates(p + i); mask != 0; mask &= mask - 1) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (is_line_special(p[at])) return at;
    }
  }
#endif
  for (; i < n; ++i) {
    if (is_line_special(p[i])) return i;
  }
  return n;
}

void read_line(char* buf, unsigned limit, Tinput* in) { read_line_counted(buf, limit, in); }

std::string_view read_line_text(char* buf, unsigned limit, Tinput* in) {
  size_t available = 0;
  const char* p = in != nullptr ? in->peek(available) : nullptr;
  const size_t end = available > 0 ? first_line_special(p, available) : 0;
  // The common line: it ends in the buffer, with no CR or zero byte before its line feed.
  if (end < available && p[end] == '\n' && end <= limit) {
    in->consume(end + 1);
    return {p, end};
  }
  return text_of({buf, read_line_counted(buf, limit, in)});
}

std::string_view read_line_start(char* buf, unsigned limit, Tinput* in) {
  size_t available = 0;
  const char* p = in->peek(available);
  const size_t end = first_line_special(p, std::min(available, size_t{limit}));
  // Most lines: no CR before the line feed, a zero byte or the limit, all in the buffer.
  if (end < available && (p[end] == '\n' || p[end] == '\0')) return {p, end};
  if (end == limit) return {p, end};
  unsigned stored = 0;
  while (stored < limit) {
    p = in->peek(available);
    if (available == 0) break;
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', available));
    const size_t len = lf != nullptr ? static_cast<size_t>(lf - p) : available;
    stored = store_piece(buf, limit, stored, p, len);
    in->consume(lf != nullptr ? len + 1 : len);
    if (lf != nullptr) break;
  }
  buf[stored] = '\0';
  return text_of({buf, stored});
}
