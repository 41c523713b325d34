// Listing scan: recognise "path:line" references and record them in the tables.
#include "annotate/scan.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "annotate/line_check.h"
#include "io/line_reader.h"
#include "io/path.h"
#include "listing/grammar.h"

namespace {

// The six white-space characters of the C locale, the byte taken as unsigned.
bool is_blank_byte(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void report_bad_line_number(uint64_t lst_line, std::string_view line, std::string* notices) {
  const std::string text(line);
  const char* format = "%03llu: '%s': invalid format: %s: \"%s\"\n";
  const char* what = "expected a decimal line number after the last colon";
  std::string notice(text.size() + 128, '\0');
  notice.resize(static_cast<size_t>(std::snprintf(notice.data(), notice.size(), format,
                                                  static_cast<unsigned long long>(lst_line),
                                                  "get line number", what, text.c_str())));
  if (notices != nullptr) {
    *notices += notice;
  } else {
    std::fputs(notice.c_str(), stderr);
  }
}

// A reference to line 0 counts as line 1 for the minimum, so priming never starts below it.
void note_smallest_line(Tfile& f, uint32_t src_line) {
  const uint32_t line = src_line == 0 ? 1 : src_line;
  if (f.first_src_line == 0 || line < f.first_src_line) f.first_src_line = line;
}

// A reference that waits for the address of the instruction after it: the file objdump named
// (none when it opened nowhere) and that path's text.
struct Theld {
  Tref ref;
  Tfile* file;
  const std::string* path;
  bool call_site;  // an inlined-by line's
};

// What one scan keeps besides the tables.
struct Tscan {
  Tscan(Ttables& tables, std::string* kept_notices) : t(tables), notices(kept_notices) {
    if (t.line_table != nullptr) check.emplace(*t.line_table);
    if (t.member_lines != nullptr) check.emplace(*t.member_lines);
  }
  Ttables& t;
  std::string* notices;
  uint64_t lst_line = 0;
  uint32_t top_line = 0;  // highest line referenced so far, over all files
  // With the back mark within functions: the highest line of each file id since the last
  // function symbol's line.
  std::unordered_map<int32_t, uint32_t> tops;
  bool after_function = false;  // a function symbol's line came after the last reference
  bool reset_pending = false;   // the reference that carried it was dropped
  // For compact blocks: the call sites named since the last place line, each of which gets
  // its block once.
  std::unordered_set<std::string> call_sites;
  // Texts that did not open are remembered up to a bound, past which they are tried again.
  size_t n_failed = 0;
  std::optional<Tline_check> check;
  std::vector<Theld> held;  // in listing order
  // Path texts met lately, by a quick hash of their ends: a listing names few paths many times
  // over, each lookup of the name table hashes the whole path, and its entries stay in place.
  static constexpr unsigned recent_bits = 10;
  std::vector<Ttables::Tnames::value_type*> recent_names =
      std::vector<Ttables::Tnames::value_type*>(size_t{1} << recent_bits);
};

// Paths differ most at their ends: the last sixteen bytes and the length pick a slot.
size_t recent_slot(std::string_view path) {
  uint64_t last[2] = {0, 0};
  const size_t n = std::min(path.size(), sizeof last);
  if (n > 0) std::memcpy(last, path.data() + path.size() - n, n);
  const uint64_t mixed = (last[0] * 0x9E3779B97F4A7C15u) ^ last[1] ^ path.size();
  return static_cast<size_t>((mixed * 0xC2B2AE3D27D4EB4Fu) >> (64 - Tscan::recent_bits));
}

// The entry of a path text met before, or nullptr.
Ttables::Tnames::value_type* find_name(Tscan& scan, std::string_view path) {
  Ttables::Tnames::value_type*& recent = scan.recent_names[recent_slot(path)];
  if (recent != nullptr && recent->first == path) return recent;
  const auto it = scan.t.names.find(path);
  if (it == scan.t.names.end()) return nullptr;
  recent = &*it;
  return recent;
}

constexpr size_t most_failed_paths = 50000;

// A source changed in a later second than the object may no longer match its code; whole
// seconds, as objdump itself compares them, so that files made together are of one age.
void check_age(Tscan& scan, const Tfile& f) {
  if (!scan.t.object_changed || f.fi->changed().tv_sec <= scan.t.object_changed->tv_sec) return;
  scan.t.newer.push_back(f.name);
}

// One notice line for the sources newer than the object: the file, or the count and the first;
// verbose names each after it.
void report_newer(Tscan& scan) {
  const std::vector<std::string>& newer = scan.t.newer;
  if (newer.empty()) return;
  const std::string object = "'" + scan.t.object_name + "'";
  std::string notice = newer.size() == 1
                           ? "srcmix: source file '" + newer[0] + "' is newer than " + object +
                                 "; its lines may not match the code\n"
                           : "srcmix: " + std::to_string(newer.size()) +
                                 " source files are newer than " + object + ", such as '" +
                                 newer[0] + "'; their lines may not match the code\n";
  if (scan.t.verbose && newer.size() > 1) {
    for (const std::string& name : newer) notice += "srcmix:   '" + name + "'\n";
  }
  if (scan.notices != nullptr) {
    *scan.notices += notice;
  } else {
    std::fputs(notice.c_str(), stderr);
  }
}

// The first of these paths that opens as a source.
std::unique_ptr<Tsource> open_first(Ttables& t, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (std::unique_ptr<Tsource> source = Tsource::open(t.sources, path)) return source;
  }
  return nullptr;
}

// The file that a path text names, or nullptr. A text is tried where it stands; one before a
// line number is also looked for where the finder says, the first time it comes so;
// `searched_in_vain` tells that this happened now and found nothing.
Tfile* file_for_path(Tscan& scan, std::string_view path, bool before_number,
                     bool& searched_in_vain) {
  searched_in_vain = false;
  Ttables& t = scan.t;
  const Ttables::Tnames::value_type* entry = find_name(scan, path);
  const bool met = entry != nullptr;
  if (met && (entry->second.file != nullptr || entry->second.searched || !before_number)) {
    return entry->second.file;
  }
  std::vector<std::string> paths =
      before_number ? t.finder.candidates(path) : std::vector<std::string>{std::string(path)};
  // Where it stands, it was tried already, or the directory shows it cannot open there.
  if (met || !t.here.may_hold(path)) std::erase(paths, path);
  std::unique_ptr<Tsource> source = open_first(t, paths);
  Tfile* f = source ? &add_file(t, path, std::move(source)) : nullptr;
  if (f != nullptr) check_age(scan, *f);
  if (f == nullptr && !met && scan.n_failed++ >= most_failed_paths) return nullptr;
  t.names[std::string(path)].searched = before_number;
  searched_in_vain = f == nullptr && before_number;
  return f;
}

// The names compilers give code of no file ("<artificial>", "<built-in>"), which objdump may
// print after a directory.
bool names_no_file(std::string_view path) {
  const std::string_view name = last_component(path);
  return name.starts_with('<') && name.ends_with('>');
}

// A path that may name a source: a '/' or an extension. Labels such as "main()" do not, nor
// the names of no file.
bool looks_like_source(std::string_view path) {
  const std::string_view name = last_component(path);
  if (names_no_file(path)) return false;
  return name.size() < path.size() || name.find('.', 1) != std::string_view::npos;
}

// A path before a line number that opened nowhere counts as a missing source when it looks
// like one.
void note_missing(Ttables& t, std::string_view path) {
  if (!looks_like_source(path)) return;
  t.missing.names.emplace_back(path);
  ++t.missing.count;
}

// The highest line so far that a reference to f compares with: over the whole listing, or in
// f since the last function symbol's line.
uint32_t& top_line_for(Tscan& scan, const Tref& ref, const Tfile& f) {
  if (!scan.t.style.back_in_function) return scan.top_line;
  if (ref.after_function) scan.tops.clear();
  return scan.tops[f.id];
}

// Records a reference in listing order, its file known: it goes back unless its line is above
// every line before it in the listing, or, within functions, when it is below a line of its
// file since the function symbol's line.
void record(Tscan& scan, Tref ref, Tfile& f) {
  ref.file_id = f.id;
  ref.after_function = ref.after_function || scan.reset_pending;
  scan.reset_pending = false;
  note_smallest_line(f, ref.src_line);
  uint32_t& top = top_line_for(scan, ref, f);
  // Within a function, a line named again (code of one line, scheduled apart) is no jump back.
  const bool in_function = scan.t.style.back_in_function;
  ref.back = in_function ? ref.src_line < top : ref.src_line <= top;
  top = std::max(top, ref.src_line);
  add_ref(scan.t, ref);
}

// The file the line table names for a held reference, looked for as objdump's paths are.
Tfile* file_shown_instead(Tscan& scan, const Theld& h, const std::string& other) {
  bool searched_in_vain = false;
  Tfile* f = file_for_path(scan, other, true, searched_in_vain);
  if (searched_in_vain) note_missing(scan.t, other);
  if (f != nullptr) note_misnamed(scan.t.misnamed, *h.path, other, h.ref.src_line);
  return f;
}

// Records the held references, each place line with the file the line table gives the
// instruction at address; unchecked without one. A call site is not the instruction's own line,
// so the table's row for the instruction says nothing of it.
void release_held(Tscan& scan, std::optional<uint64_t> address) {
  for (const Theld& h : scan.held) {
    Tfile* f = h.file;
    const std::string* other = address && !h.call_site
                                   ? scan.check->other_file(*address, *h.path, h.ref.src_line)
                                   : nullptr;
    if (other != nullptr) f = file_shown_instead(scan, h, *other);
    if (f != nullptr) {
      record(scan, h.ref, *f);
    } else if (h.ref.after_function) {
      scan.reset_pending = true;  // the next reference starts the function instead
    }
  }
  scan.held.clear();
}

// An object heading holds the format title; most lines do not, and a forward search passes
// over them sooner than the heading's own backward one.
std::optional<std::string_view> object_heading_of(std::string_view line) {
  if (line.empty() || line[0] == ' ' || line.find(format_title) == std::string_view::npos) {
    return std::nullopt;
  }
  return object_heading(line);
}

// With a line check, references wait for the address of the instruction after them in their
// section; a new section or object lets them go unchecked.
void follow_code(Tscan& scan, std::string_view line) {
  if (const std::optional<std::string_view> section = section_heading(line)) {
    release_held(scan, std::nullopt);
    scan.check->enter_section(*section);
  } else if (const std::optional<std::string_view> object = object_heading_of(line)) {
    release_held(scan, std::nullopt);
    scan.check->enter_object(*object);
  } else if (!scan.held.empty()) {
    if (const std::optional<uint64_t> address = instruction_address(line)) {
      release_held(scan, address);
    }
  }
}

// Holds a reference for the check when objdump's path opened or looks like a source's, or
// names no file: objdump 2.40 may print "<artificial>" for a header's line. A call site waits
// only to keep the listing's order.
void hold(Tscan& scan, const Tref& ref, Tfile* f, std::string_view path, bool call_site) {
  // Most paths opened: their shape need not be asked.
  if (f != nullptr) {
    scan.held.push_back({ref, f, &f->name, call_site});
    return;
  }
  const Ttables::Tnames::value_type* entry = find_name(scan, path);
  const bool reference_like = !call_site && (looks_like_source(path) || names_no_file(path));
  if (entry == nullptr || !reference_like) return;
  scan.held.push_back({ref, f, &entry->first, call_site});
}

// objdump repeats an inlined-by line after plain instructions of the same place: a call site
// named since the last place line gets no second block. A place line starts afresh.
bool repeats_call_site(Tscan& scan, std::string_view place, bool call_site) {
  if (!call_site) {
    // Function lines, block headers and section titles end in ':'; a place line does not.
    if (!place.ends_with(':') && place.find(':') != std::string_view::npos) scan.call_sites.clear();
    return false;
  }
  return !place.empty() && !scan.call_sites.emplace(place).second;
}

// Records the current listing line, as a string reader sees it, if it is a reference.
void scan_line(Tscan& scan, std::string_view line) {
  if (scan.check) follow_code(scan, line);
  if (!may_take_block(line) || is_blank_byte(static_cast<unsigned char>(line[0]))) return;
  const Tblock_style& style = scan.t.style;
  // Only compact blocks and the back mark within functions need to know where functions start.
  if ((style.compact || style.back_in_function) && line.back() == ':' && block_address(line)) {
    scan.after_function = true;
    scan.call_sites.clear();
  }
  const std::string_view place = line[0] == 'i' ? place_of(line) : line;
  const bool call_site = place.size() != line.size();
  if (style.compact && repeats_call_site(scan, place, call_site)) return;
  const size_t colon = place.rfind(':');
  if (colon == std::string_view::npos) return;
  const std::string_view rest = place.substr(colon + 1);
  // The format header names the object file, which would otherwise open as a source.
  if (rest.find("file") != std::string_view::npos) return;
  Tref ref{scan.lst_line, 0, 0, false};
  const bool before_number = read_line_number(rest, ref.src_line);
  bool searched_in_vain = false;
  const std::string_view path = place.substr(0, colon);
  Tfile* f = file_for_path(scan, path, before_number, searched_in_vain);
  if (searched_in_vain) note_missing(scan.t, path);
  if (f != nullptr && !before_number) report_bad_line_number(scan.lst_line, line, scan.notices);
  if (!before_number) return;
  ref.after_function = scan.after_function;
  if (scan.check) {
    hold(scan, ref, f, path, call_site);
    scan.after_function = false;
  } else if (f != nullptr) {
    scan.after_function = false;
    record(scan, ref, *f);
  }
}

// The listing lines whose references are all known: those before the first held reference.
uint64_t settled_lines(const Tscan& scan) {
  return scan.held.empty() ? scan.lst_line : scan.held.front().ref.lst_line - 1;
}

}  // namespace

void scan_listing(Ttables& t, Tinput* listing, char* buf, std::string* notices,
                  const Tscan_progress& progress) {
  Tscan scan(t, notices);
  while (!stream_ended(listing)) {
    // The writer behind goes on while the listing's next bytes are awaited.
    if (progress && listing->buffered() == 0) progress(settled_lines(scan));
    const std::string_view line = read_line_text(buf, line_limit, listing);
    ++scan.lst_line;
    scan_line(scan, line);
  }
  release_held(scan, std::nullopt);
  report_newer(scan);
}

bool read_line_number(std::string_view text, uint32_t& n) {
  size_t at = 0;
  const auto is_digit = [&] { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  while (at < text.size() && is_blank_byte(static_cast<unsigned char>(text[at]))) ++at;
  const bool negative = at < text.size() && text[at] == '-';
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
  if (!is_digit()) return false;
  uint64_t value = 0;
  bool overflow = false;
  for (; is_digit(); ++at) {
    const uint64_t digit = static_cast<uint64_t>(text[at] - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  // As the conversion does: a 64-bit value saturates, a sign negates, 32 bits are kept.
  if (overflow)
    value = std::numeric_limits<uint64_t>::max();
  else if (negative)
    value = 0 - value;
  n = static_cast<uint32_t>(value);
  return true;
}
