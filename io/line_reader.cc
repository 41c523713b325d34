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

}  // namespace

size_t first_line_special(const char* p, size_t n) {
  size_t i = 0;
#ifdef __SSE2__
  const __m128i lf = _mm_set1_epi8('\n');
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i nul = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, lf), _mm_cmpeq_epi8(bytes, cr)),
                     _mm_cmpeq_epi8(bytes, nul));
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i) {
    if (p[i] == '\n' || p[i] == '\r' || p[i] == '\0') return i;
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
