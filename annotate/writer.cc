// Annotated listing writer: listing lines as read, each reference followed by its block.
#include "annotate/writer.h"

#include <string_view>

#include "annotate/line_index.h"
#include "run/line_reader.h"

namespace {

constexpr uint32_t context_lines = 3;
constexpr std::string_view separator = "#; \n";

void write_text_line(Toutput& out, std::string_view text) {
  out.put(text);
  out.put('\n');
}

// The line number with at least five digits, zero-padded.
void write_line_number(Toutput& out, uint32_t n) {
  char digits[10];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  for (size_t pad = count; pad < 5; ++pad) out.put('0');
  while (count > 0) out.put(digits[--count]);
}

void write_header(Toutput& out, const Tref& ref, const Tfile& f) {
  out.put(ref.back ? "#; <<[ " : "#;   [ ");
  write_line_number(out, ref.src_line);
  out.put(" ] (\"");
  out.put(std::string_view(f.name.c_str()));
  out.put("\")\n");
}

// Window line l of a window around s; the referenced line stands between two rules.
void write_window_line(Toutput& out, int label, std::string_view text) {
  static constexpr std::string_view prefixes[] = {
      "#; -3; ", "#; -2; ", "#; -1; ", "#; ===\n#;  0; ", "#; +1; ", "#; +2; ", "#; +3; "};
  out.put(prefixes[label + static_cast<int>(context_lines)]);
  write_text_line(out, text);
  if (label == 0) out.put("#; ===\n");
}

// Reads the window from f's stream, already at its first line, stopping at the end of f.
void write_window(Toutput& out, Tfile& f, uint32_t s, const Twindow& w, char* buf) {
  for (uint64_t l = w.start; l <= w.end; ++l) {
    const std::string_view line = read_line_text(buf, line_limit, f.fi.get());
    write_window_line(out, static_cast<int>(static_cast<int64_t>(l) - int64_t{s}), line);
    if (stream_ended(f.fi.get())) break;
  }
}

void write_block(Toutput& out, Tfile& f, const Tref& ref, char* buf) {
  out.put(separator);
  write_header(out, ref, f);
  out.put(separator);
  const Twindow w = window_for(ref.src_line);
  const off_t pos = find_line_pos(f, w.start);
  if (pos != -1) {
    f.fi->seek(pos);
    write_window(out, f, ref.src_line, w, buf);
  }
  out.put(separator);
}

}  // namespace

Twindow window_for(uint32_t s) {
  return {first_window_line(s), uint64_t{s} + context_lines};
}

void write_annotated(Ttables& t, Tinput* listing, Toutput& out, char* buf) {
  uint32_t lst_line = 0;
  size_t next_ref = 0;
  while (!stream_ended(listing)) {
    const std::string_view line = read_line_text(buf, line_limit, listing);
    ++lst_line;
    write_text_line(out, line);
    if (line.empty() || next_ref == t.refs.size() || t.refs[next_ref].lst_line != lst_line) {
      continue;
    }
    const Tref& ref = t.refs[next_ref++];
    if (Tfile* f = find_file_by_id(t, ref.file_id)) write_block(out, *f, ref, buf);
  }
}
