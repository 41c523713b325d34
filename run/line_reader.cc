// Line reader: one line at a time from a binary stream, carriage returns dropped.
#include "run/line_reader.h"

void read_line(char* buf, unsigned limit, std::FILE* f) {
  if ((limit != 0 && buf == nullptr) || f == nullptr) return;
  unsigned stored = 0;
  for (;;) {
    const int c = getc_unlocked(f);
    if (c == EOF || c == '\n') break;  // EOF also stands for a read error
    if (c == '\r') continue;
    if (stored < limit) buf[stored++] = static_cast<char>(c);
  }
  if (buf != nullptr) buf[stored] = '\0';
}

bool stream_ended(std::FILE* f) { return std::feof(f) != 0 || std::ferror(f) != 0; }
