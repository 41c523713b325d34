// Source line-offset index: primed once per file, extended by lookups past its end.
#include "annotate/line_index.h"

#include <cstdio>

#include "io/line_reader.h"

namespace {

void report_short_file(const Tfile& f) {
  std::fprintf(stderr, "file name \"%s\": has no line number %u\n", f.name.c_str(),
               f.first_src_line);
}

void prime_file(Tfile& f, uint32_t context) {
  if (!f.fi) throw "zptr it->fi";
  Tinput& in = f.fi->stream();
  f.line_pos.push_back(0);
  f.first_src_line = first_window_line(f.first_src_line, context);
  for (uint32_t skip = 1; skip < f.first_src_line; ++skip) {
    if (stream_ended(&in)) {
      report_short_file(f);
      break;
    }
    read_line(nullptr, 0, &in);
  }
  // Where the skips stopped: line f, or the end of a file too short to have it.
  f.line_pos[0] = in.tell();
  f.index_ends = stream_ended(&in);
}

}  // namespace

void prime_line_pos(Ttables& t) {
  for (Tfile& f : t.files) {
    if (f.first_src_line != 0 && f.line_pos.empty()) prime_file(f, t.style.context);
  }
}

void index_from_top(Tfile& f) {
  if (!f.fi) throw "zptr it->fi";
  if (!f.fi->stream().seek(0)) throw "find_line_pos: fseek error";
  f.line_pos.clear();
  f.first_src_line = 1;
  prime_file(f, 0);
}

void unindex_for_priming(Ttables& t, Tfile& f) {
  uint32_t smallest = 0;
  for (const Tref& r : t.refs) {
    if (r.file_id != f.id) continue;
    const uint32_t line = r.src_line == 0 ? 1 : r.src_line;  // as the scan counts it
    if (smallest == 0 || line < smallest) smallest = line;
  }
  // Primed from the top, where the writer left the stream elsewhere.
  if (!f.fi || !f.fi->stream().seek(0)) throw "find_line_pos: fseek error";
  f.line_pos.clear();
  f.index_ends = false;
  f.first_src_line = smallest;
}

off_t find_line_pos(Tfile& f, uint64_t n) {
  if (n < f.first_src_line) throw "find_line_pos: \"first_src_line\" overflow";
  if (f.line_pos.empty()) throw "find_line_pos: \"line_pos\" is empty";
  // 64-bit: the last indexed line may sit at the top of the 32-bit range.
  const uint64_t last = uint64_t{f.first_src_line} + f.line_pos.size() - 1;
  if (n <= last) return f.line_pos[n - f.first_src_line];
  // Where the file ends is remembered: a reference past it costs no more reading.
  if (f.index_ends) return -1;
  Tinput& in = f.fi->stream();
  if (!in.seek(f.line_pos.back())) throw "find_line_pos: fseek error";
  for (uint64_t line = last; line < n; ++line) {
    read_line(nullptr, 0, &in);
    if (stream_ended(&in)) {
      f.index_ends = true;
      return -1;
    }
    f.line_pos.push_back(in.tell());
  }
  return f.line_pos.back();
}
