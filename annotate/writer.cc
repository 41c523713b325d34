// Annotated listing writer: listing lines as read, each reference followed by its block.
#include "annotate/writer.h"

#include "annotate/line_index.h"
#include "run/line_reader.h"

namespace {

constexpr uint32_t context_lines = 3;
constexpr const char* separator = "#; \n";

void write_text_line(std::FILE* out, const char* text) {
  fputs_unlocked(text, out);
  putc_unlocked('\n', out);
}

void write_header(std::FILE* out, const Tref& ref, const Tfile& f) {
  const char* format = ref.back ? "#; <<[ %05u ] (\"%s\")\n" : "#;   [ %05u ] (\"%s\")\n";
  std::fprintf(out, format, ref.src_line, f.name.c_str());
}

// Window line l of a window around s; the referenced line stands between two rules.
void write_window_line(std::FILE* out, int label, const char* text) {
  static constexpr const char* prefixes[] = {"#; -3; ", "#; -2; ", "#; -1; ", "#; ===\n#;  0; ",
                                             "#; +1; ", "#; +2; ", "#; +3; "};
  fputs_unlocked(prefixes[label + static_cast<int>(context_lines)], out);
  write_text_line(out, text);
  if (label == 0) fputs_unlocked("#; ===\n", out);
}

// Reads the window from f's stream, already at its first line, stopping at the end of f.
void write_window(std::FILE* out, Tfile& f, uint32_t s, const Twindow& w, char* buf) {
  for (uint64_t l = w.start; l <= w.end; ++l) {
    read_line(buf, line_limit, f.fi);
    write_window_line(out, static_cast<int>(static_cast<int64_t>(l) - int64_t{s}), buf);
    if (stream_ended(f.fi)) break;
  }
}

void write_block(std::FILE* out, Tfile& f, const Tref& ref, char* buf) {
  fputs_unlocked(separator, out);
  write_header(out, ref, f);
  fputs_unlocked(separator, out);
  const Twindow w = window_for(ref.src_line);
  const off_t pos = find_line_pos(f, w.start);
  if (pos != -1) {
    fseeko(f.fi, pos, SEEK_SET);
    write_window(out, f, ref.src_line, w, buf);
  }
  fputs_unlocked(separator, out);
}

}  // namespace

Twindow window_for(uint32_t s) {
  return {first_window_line(s), uint64_t{s} + context_lines};
}

void write_annotated(Ttables& t, std::FILE* listing, std::FILE* out, char* buf) {
  uint32_t lst_line = 0;
  size_t next_ref = 0;
  while (!stream_ended(listing)) {
    read_line(buf, line_limit, listing);
    ++lst_line;
    write_text_line(out, buf);
    if (buf[0] == '\0' || next_ref == t.refs.size() || t.refs[next_ref].lst_line != lst_line) {
      continue;
    }
    const Tref& ref = t.refs[next_ref++];
    if (Tfile* f = find_file_by_id(t, ref.file_id)) write_block(out, *f, ref, buf);
  }
}
