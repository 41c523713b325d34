// Line check: listing shapes, the rows at an instruction's address, and the notice.
#include "annotate/line_check.h"

#include <algorithm>

#include "io/path.h"

namespace {

// The next component of path from at on, "." and empty ones passed over; empty at the end.
std::string_view next_component(std::string_view path, size_t& at) {
  // Each call leaves at just past the component it returned, so repeated calls walk the path:
  // "/src/./a.c" gives "src", then "a.c", then empty views.
  for (;;) {
    while (at < path.size() && path[at] == '/') ++at;
    if (at >= path.size()) return {};
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(at, end - at);
    at = end;
    if (component != ".") return component;
  }
}

// Appended piece by piece: gcc 12 at -O3 takes "x" + string for an overlapping copy.
void add_example(std::string& text, const Tmisnamed::Texample& e, bool whole_paths) {
  const std::string line = std::to_string(e.line);
  const auto path = [&](const std::string& p) {
    return whole_paths ? std::string_view(p) : last_component(p);
  };
  text += '\'';
  text += path(e.shown);
  text += ':';
  text += line;
  text += "' for '";
  text += path(e.named);
  text += ':';
  text += line;
  text += '\'';
}

}  // namespace

// Counts every block but keeps one example per pair of files, so the first line noted for a pair
// is the one shown.
void note_misnamed(Tmisnamed& m, std::string_view named, std::string_view shown, uint32_t line) {
  ++m.count;
  std::string pair(named);
  // The NUL, which no path holds, keeps "ab" with "c" apart from "a" with "bc".
  pair += '\0';
  pair += shown;
  if (!m.pairs.insert(std::move(pair)).second) return;
  m.examples.push_back({std::string(named), std::string(shown), line});
}

std::string misnamed_notice(const Tmisnamed& m, bool verbose) {
  if (m.count == 0) return {};
  std::string text = "srcmix: " + std::to_string(m.count);
  text += m.count == 1 ? " block shows" : " blocks show";
  text += " the line table's file where objdump names another, such as ";
  // examples[0] exists once count is nonzero, since the first call to note_misnamed adds a pair.
  add_example(text, m.examples[0], false);
  text += "; compile with -gdwarf-4, or SRCMIX_LINE_CHECK=0";
  if (!verbose) return text;
  text += "\nsrcmix: objdump 2.40 misreads the file tables of DWARF 5 line tables";
  for (const Tmisnamed::Texample& e : m.examples) {
    text += "\nsrcmix:   ";
    add_example(text, e, true);
  }
  return text;
}

void Tline_check::enter_object(std::string_view name) {
  // Cleared first, as it points into the table of the object just left.
  section_ = nullptr;
  if (members_ == nullptr) return;
  table_ = nullptr;
  same_.clear();  // file indexes are the table's own
  // The search goes on after the last match, so two members of one name get their own tables in
  // order. A name not found leaves table_ null and next_member_ where it was, so later members can
  // still match.
  for (size_t i = next_member_; i < members_->size(); ++i) {
    if ((*members_)[i].name != name) continue;
    table_ = (*members_)[i].table.get();
    next_member_ = i + 1;
    return;
  }
}

void Tline_check::enter_section(std::string_view name) {
  section_ = table_ != nullptr ? table_->section(name) : nullptr;
  // The hint is an index into the previous section's rows.
  hint_ = 0;
}

// Needs rows sorted by offset, and returns the last of those sharing one. With offsets 0, 4, 4, 9
// and the hint at 0, offset 6 steps to index 2 and stops, as 9 lies past it. A jump backwards, or
// further than eight rows, falls to the binary search.
size_t Tline_check::row_at(uint32_t offset) {
  const std::vector<Tline_table::Trow>& rows = section_->rows;
  const auto after = [&](size_t i) { return i + 1 < rows.size() && rows[i + 1].offset <= offset; };
  if (hint_ < rows.size() && rows[hint_].offset <= offset) {
    for (int step = 0; step < 8 && after(hint_); ++step) ++hint_;
    if (!after(hint_)) return hint_;
  }
  const auto it =
      std::upper_bound(rows.begin(), rows.end(), offset,
                       [](uint32_t o, const Tline_table::Trow& r) { return o < r.offset; });
  // The offset lies before the first row; the hint keeps its old value.
  if (it == rows.begin()) return std::string::npos;
  hint_ = static_cast<size_t>(it - rows.begin()) - 1;
  return hint_;
}

bool Tline_check::names_file(const std::string& named, uint32_t file) {
  // Each pair is compared once. The key holds the address of named, not its text, so that string
  // must neither move nor change while the entry lives.
  const auto [it, added] = same_.try_emplace({&named, file}, false);
  if (added) it->second = same_path(named, table_->file_name(file));
  return it->second;
}

const std::string* Tline_check::other_file(uint64_t address, const std::string& named,
                                           uint32_t line) {
  if (section_ == nullptr || address < section_->listing_start) return nullptr;
  // Subtracting, after the test above, cannot wrap, whereas listing_start + size might.
  if (address - section_->listing_start >= section_->size) return nullptr;
  const uint32_t offset = static_cast<uint32_t>(address - section_->listing_start);
  size_t last = row_at(offset);
  if (last == std::string::npos) return nullptr;
  // Every row at that offset counts: a unit may give one address several lines.
  const std::vector<Tline_table::Trow>& rows = section_->rows;
  // row_at gives the last row of its offset, so the others sharing it lie just before.
  size_t first = last;
  while (first > 0 && rows[first - 1].offset == rows[last].offset) --first;
  const std::string* other = nullptr;
  for (size_t i = first; i <= last; ++i) {
    const Tline_table::Trow& r = rows[i];
    if (r.file == Tline_table::sequence_end || r.line != line) continue;
    // One row that agrees with objdump settles it, even after a row of another file was found;
    // otherwise the first such file is the answer.
    if (names_file(named, r.file)) return nullptr;
    if (other == nullptr) other = &table_->file_name(r.file);
  }
  return other;
}

bool same_path(std::string_view a, std::string_view b) {
  // next_component drops the leading slash, so "/src/a.c" and "src/a.c" would otherwise compare
  // equal.
  if (a.starts_with('/') != b.starts_with('/')) return false;
  size_t at_a = 0;
  size_t at_b = 0;
  for (;;) {
    const std::string_view ca = next_component(a, at_a);
    const std::string_view cb = next_component(b, at_b);
    if (ca != cb) return false;
    // Both are empty here, so both paths ended together; had one ended sooner, the test above
    // would have failed.
    if (ca.empty()) return true;
  }
}
