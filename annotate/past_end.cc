// Past the end: a file's line count from its index, and the references beyond it.
#include "annotate/past_end.h"

#include "io/line_reader.h"

namespace {

// Lines from the stream's position to its end; a line is what one read consumes.
uint32_t lines_to_end(Tinput& in) {
  uint32_t count = 0;
  while (!stream_ended(&in)) {
    const off_t before = in.tell();
    read_line(nullptr, 0, &in);
    if (in.tell() > before) ++count;
  }
  return count;
}

std::string past_end_notice(const Tfile& f, uint64_t refs, uint32_t lines) {
  const bool one = refs == 1;
  return "srcmix: " + std::to_string(refs) +
         (one ? " reference names a line" : " references name lines") + " past the end of '" +
         f.name + "', which has " + std::to_string(lines) + (lines == 1 ? " line" : " lines");
}

}  // namespace

std::optional<uint32_t> known_line_count(Tfile& f) {
  if (!f.index_ends || f.line_pos.empty() || !f.fi) return std::nullopt;
  Tinput& in = f.fi->stream();
  // An index that never grew past its first line may stand at the end of a file too short for
  // that line: count from the start. Otherwise its last entry is a line that starts at or
  // before the end.
  const bool from_start = f.line_pos.size() == 1;
  const uint64_t last = uint64_t{f.first_src_line} + f.line_pos.size() - 1;
  if (!in.seek(from_start ? 0 : f.line_pos.back())) return std::nullopt;
  const uint64_t lines = (from_start ? 0 : last - 1) + lines_to_end(in);
  if (in.error() || lines > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(lines);
}

std::vector<std::string> past_end_notices(Ttables& t) {
  std::vector<uint64_t> past(t.n_files() + 1, 0);
  std::vector<std::optional<uint32_t>> lines(t.n_files() + 1);
  for (Tfile& f : t.files) lines[static_cast<size_t>(f.id)] = known_line_count(f);
  for (const Tref& r : t.refs) {
    const std::optional<uint32_t>& n = lines[static_cast<size_t>(r.file_id)];
    if (n && r.src_line > *n) ++past[static_cast<size_t>(r.file_id)];
  }
  std::vector<std::string> each;
  uint64_t total = 0;
  for (const Tfile& f : t.files) {
    const size_t id = static_cast<size_t>(f.id);
    if (past[id] == 0) continue;
    each.push_back(past_end_notice(f, past[id], *lines[id]));
    total += past[id];
  }
  if (each.size() <= 1) return each;
  std::vector<std::string> notices{"srcmix: " + std::to_string(total) +
                                   " references name lines past the ends of " +
                                   std::to_string(each.size()) + " files, such as" +
                                   each.front().substr(each.front().find(" '"))};
  if (!t.verbose) return notices;
  for (std::string& line : each) notices.push_back("srcmix:   " + line.substr(8));
  return notices;
}
