// Seams: the cut of each shard's listing and the checks of how the shards join.
#include "run/seam.h"

#include <cstring>

namespace {

constexpr std::string_view section_title = "Disassembly of section ";
constexpr size_t longest_inspected_line = size_t{64} << 10;

bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

bool is_info(Tline_kind k) { return k == Tline_kind::function || k == Tline_kind::place; }

void append_bounded(std::string& to, std::string_view text, bool& overflow) {
  if (to.size() + text.size() > Tcutter::most_kept_text) {
    overflow = true;
    return;
  }
  to.append(text);
}

// The lines of text that do not depend on objdump's line state: all but function and place
// lines.
std::vector<std::string_view> stateless_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    if (!is_info(kind_of(line))) lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The dropped part of a shard cut at a block, from its first block header on: the warm-up
// block (or blocks) that the shard before shows at its end.
std::string_view warm_up_blocks(std::string_view dropped) {
  size_t at = 0;
  while (at < dropped.size()) {
    const size_t end = dropped.find('\n', at);
    const std::string_view line =
        dropped.substr(at, end == std::string_view::npos ? end : end - at);
    if (kind_of(line) == Tline_kind::block) return dropped.substr(at);
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return {};
}

// A warm-up sets objdump's state to the single run's once it printed a function line and,
// after it, a place line: from then on both runs have the same function and line.
bool sets_state(std::string_view dropped) {
  bool function_seen = false;
  while (!dropped.empty()) {
    const size_t end = dropped.find('\n');
    const Tline_kind k = kind_of(dropped.substr(0, end));
    if (k == Tline_kind::function) function_seen = true;
    if (k == Tline_kind::place && function_seen) return true;
    if (end == std::string_view::npos) break;
    dropped.remove_prefix(end + 1);
  }
  return false;
}

// A shard that starts without objdump's state prints a function and a place line at its first
// instruction with line information. The single run prints both too when the function differs
// from the last one it printed, since a change of function always prints the place as well.
bool cold_start_agrees(const Tshard_text& t, bool info_before, const std::string& last_function) {
  if (!t.any_info || !info_before) return true;
  return kind_of(t.first_info) == Tline_kind::function && t.after_first_info == Tline_kind::place &&
         !last_function.empty() && t.first_info != last_function;
}

}  // namespace

Tline_kind kind_of(std::string_view line) {
  if (line.empty()) return Tline_kind::empty;
  if (line[0] == ' ' || line[0] == '\t') return Tline_kind::body;
  if (line.substr(0, section_title.size()) == section_title && ends_with(line, ":")) {
    return Tline_kind::section;
  }
  if (block_address(line)) return Tline_kind::block;
  if (ends_with(line, "():")) return Tline_kind::function;
  return Tline_kind::place;
}

std::optional<uint64_t> block_address(std::string_view line) {
  size_t digits = 0;
  uint64_t address = 0;
  for (; digits < line.size() && digits <= 16; ++digits) {
    const char c = line[digits];
    const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (value < 0) break;
    address = address << 4 | static_cast<uint64_t>(value);
  }
  if (digits == 0 || digits > 16 || line.substr(digits, 2) != " <" || !ends_with(line, ">:")) {
    return std::nullopt;
  }
  return address;
}

std::string_view Tcutter::keep(std::string_view chunk) {
  if (cut_found_) {
    watch_kept(chunk);
    return chunk;
  }
  if (text_.unexpected) return {};
  if (pending_.size() + chunk.size() > most_kept_text) {
    text_.unexpected = true;  // a warm-up this large is not one block: give up on the shard
    pending_.clear();
    return {};
  }
  pending_.append(chunk);
  return find_cut();
}

// Looks for the kept part's first line among the complete pending lines; once found, records
// the file header and the dropped part and returns the rest.
std::string_view Tcutter::find_cut() {
  size_t header_end = std::string::npos;
  size_t previous = std::string::npos;  // start of the line before
  for (size_t line_at = 0; line_at < pending_.size();) {
    const size_t end = pending_.find('\n', line_at);
    if (end == std::string::npos) break;
    const std::string_view line(pending_.data() + line_at, end - line_at);
    const Tline_kind k = kind_of(line);
    if (k == Tline_kind::section && header_end == std::string::npos) header_end = previous;
    const bool wanted =
        cut_.kind == Tcut::at_section
            ? k == Tline_kind::section && line.substr(section_title.size()) == cut_.section + ":"
            : k == Tline_kind::block && block_address(line) == cut_.address;
    const bool after_empty = previous != std::string::npos && previous + 1 == line_at;
    if (wanted && after_empty && header_end != std::string::npos) {
      text_.file_header = pending_.substr(0, header_end);
      text_.dropped = pending_.substr(header_end, previous - header_end);
      cut_found_ = true;
      pending_.erase(0, previous);
      watch_kept(pending_);
      return pending_;
    }
    previous = line_at;
    line_at = end + 1;
  }
  return {};
}

void Tcutter::watch_kept(std::string_view bytes) {
  if (bytes.empty()) return;
  while (!bytes.empty()) {
    const void* lf = std::memchr(bytes.data(), '\n', bytes.size());
    if (lf == nullptr) {
      if (carry_.size() + bytes.size() > longest_inspected_line) {
        text_.unexpected = true;
      } else {
        carry_.append(bytes);
      }
      return;
    }
    const size_t len = static_cast<size_t>(static_cast<const char*>(lf) - bytes.data());
    if (carry_.empty()) {
      watch_line(bytes.substr(0, len));
    } else {
      carry_.append(bytes.substr(0, len));
      watch_line(carry_);
      carry_.clear();
    }
    bytes.remove_prefix(len + 1);
  }
}

// A whole listing's lines up to its first section title are its file header, not kept text.
bool Tcutter::in_file_header(std::string_view line, Tline_kind k) {
  if (cut_.kind != Tcut::keep_all || title_seen_) return false;
  if (k != Tline_kind::section) {
    before_title_.append(line).append("\n");
    return true;
  }
  title_seen_ = true;
  // The empty line before the first title belongs to the title, as in a cut shard.
  const size_t last =
      before_title_.rfind('\n', before_title_.size() < 2 ? 0 : before_title_.size() - 2);
  text_.file_header = before_title_.substr(0, last == std::string::npos ? 0 : last + 1);
  return false;
}

void Tcutter::watch_line(std::string_view line) {
  if (in_tail_) {
    append_bounded(text_.tail, line, text_.unexpected);
    append_bounded(text_.tail, "\n", text_.unexpected);
  }
  last_line_empty_ = line.empty();
  const bool body = !line.empty() && (line[0] == ' ' || line[0] == '\t');
  const Tline_kind k = body ? Tline_kind::body : kind_of(line);
  if (!text_.first_info.empty() && !text_.after_first_info) text_.after_first_info = k;
  if (body || in_file_header(line, k)) return;
  if (!in_tail_ && k == Tline_kind::block && cut_.tail_from &&
      block_address(line) == cut_.tail_from) {
    in_tail_ = true;
    text_.tail.append(line).append("\n");
  }
  if (!is_info(k)) return;
  if (text_.first_info.empty()) text_.first_info = line;
  text_.any_info = true;
  if (k == Tline_kind::function) text_.last_function = line;
}

Tshard_text Tcutter::finish() {
  if (!carry_.empty()) {
    watch_line(carry_);
    text_.ends_in_line_feed = false;
  }
  text_.cut_found = cut_found_;
  text_.ends_in_empty_line = last_line_empty_;
  return std::move(text_);
}

bool seams_hold(const std::vector<Tcut>& cuts, const std::vector<Tshard_text>& texts) {
  if (texts.empty() || cuts.size() != texts.size()) return false;
  std::string last_function;
  bool info_before = false;
  for (size_t k = 0; k < texts.size(); ++k) {
    const Tshard_text& t = texts[k];
    if (!t.cut_found || t.unexpected) return false;
    // Between shards the single run goes on from a complete, non-empty line.
    if (k + 1 < texts.size() && (!t.ends_in_line_feed || t.ends_in_empty_line)) return false;
    if (k > 0) {
      if (t.file_header != texts[0].file_header) return false;
      bool state_set = false;
      if (cuts[k].kind == Tcut::at_block) {
        if (stateless_lines(texts[k - 1].tail) != stateless_lines(warm_up_blocks(t.dropped)) ||
            texts[k - 1].tail.empty()) {
          return false;
        }
        state_set = sets_state(t.dropped);
      } else if (!t.dropped.empty()) {
        return false;
      }
      if (!state_set && !cold_start_agrees(t, info_before, last_function)) return false;
    }
    if (!t.last_function.empty()) last_function = t.last_function;
    info_before = info_before || t.any_info;
  }
  return true;
}
