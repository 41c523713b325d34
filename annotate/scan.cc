// Listing scan: recognise "path:line" references and record them in the tables.
#include "annotate/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <limits>

#include "run/line_reader.h"

namespace {

// The six white-space characters of the C locale, the byte taken as unsigned.
bool is_blank_byte(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void report_bad_line_number(uint32_t lst_line, const char* line) {
  std::fprintf(stderr, "%03u: '%s': invalid format: %s: \"%s\"\n", lst_line, "get line number",
               "expected a decimal line number after the last colon", line);
}

// A reference to line 0 counts as line 1 for the minimum, so priming never starts below it.
void note_smallest_line(Tfile& f, uint32_t src_line) {
  const uint32_t line = src_line == 0 ? 1 : src_line;
  if (f.first_src_line == 0 || line < f.first_src_line) f.first_src_line = line;
}

Tfile* file_for_path(Ttables& t, const char* path) {
  if (Tfile* known = find_file_by_name(t, path)) return known;
  std::FILE* stream = open_source(path);
  if (stream == nullptr) return nullptr;  // not a file: a label, a heading, or a missing source
  return &add_file(t, path, stream);
}

// Records the reference on line lst_line if it is one; line holds the listing line.
void scan_line(Ttables& t, char* line, uint32_t lst_line, uint32_t& top_line) {
  if (line[0] == '\0' || is_blank_byte(static_cast<unsigned char>(line[0]))) return;
  char* colon = std::strrchr(line, ':');
  if (colon == nullptr) return;
  const char* rest = colon + 1;
  // The format header names the object file, which would otherwise open as a source.
  if (std::strstr(rest, "file") != nullptr) return;
  *colon = '\0';
  Tfile* f = file_for_path(t, line);
  *colon = ':';
  if (f == nullptr) return;
  Tref ref{lst_line, f->id, 0, false};
  if (!read_line_number(rest, ref.src_line)) {
    report_bad_line_number(lst_line, line);
    return;
  }
  note_smallest_line(*f, ref.src_line);
  if (top_line < ref.src_line) {
    top_line = ref.src_line;
  } else {
    ref.back = true;
  }
  add_ref(t, ref);
}

}  // namespace

void scan_listing(Ttables& t, std::FILE* listing, char* buf) {
  uint32_t lst_line = 0;
  uint32_t top_line = 0;
  while (!stream_ended(listing)) {
    read_line(buf, line_limit, listing);
    ++lst_line;
    scan_line(t, buf, lst_line, top_line);
  }
}

bool read_line_number(const char* text, uint32_t& n) {
  while (is_blank_byte(static_cast<unsigned char>(*text))) ++text;
  const bool negative = *text == '-';
  if (*text == '-' || *text == '+') ++text;
  if (*text < '0' || *text > '9') return false;
  uint64_t value = 0;
  bool overflow = false;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const uint64_t digit = static_cast<uint64_t>(*text - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  // As the conversion does: a 64-bit value saturates, a sign negates, 32 bits are kept.
  if (overflow) value = std::numeric_limits<uint64_t>::max();
  else if (negative) value = 0 - value;
  n = static_cast<uint32_t>(value);
  return true;
}

std::FILE* open_source(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 ||
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::FILE* stream = ::fdopen(fd, "rb");
  if (stream == nullptr) ::close(fd);
  return stream;
}
