// Line reader: one line at a time from an input stream, carriage returns dropped.
#include "run/line_reader.h"

#include <algorithm>
#include <cstring>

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

void read_line(char* buf, unsigned limit, Tinput* in) { read_line_counted(buf, limit, in); }

std::string_view read_line_view(char* buf, unsigned limit, Tinput* in) {
  size_t available = 0;
  const char* p = in != nullptr ? in->peek(available) : nullptr;
  const char* lf = available > 0 ? static_cast<const char*>(std::memchr(p, '\n', available)) : nullptr;
  if (lf != nullptr) {
    const size_t len = static_cast<size_t>(lf - p);
    if (len <= limit && std::memchr(p, '\r', len) == nullptr) {
      in->consume(len + 1);
      return {p, len};
    }
  }
  return {buf, read_line_counted(buf, limit, in)};
}
