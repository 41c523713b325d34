// Cutter: finds where a shard's own text starts and learns what the seam checks need.
#include "shard/cutter.h"

#include <cstring>

namespace {

constexpr size_t longest_inspected_line = size_t{64} << 10;

void append_bounded(std::string& to, std::string_view text, bool& overflow) {
  if (to.size() + text.size() > Tcutter::most_kept_text) {
    overflow = true;
    return;
  }
  to.append(text);
}

}  // namespace

std::string_view Tcutter::keep(std::string_view chunk) {
  if (cut_.kind == Tcut::first_line || cut_.kind == Tcut::after_first_line) {
    return keep_by_first_line(chunk);
  }
  if (cut_found_) {
    watch_kept(chunk);
    return chunk;
  }
  if (text_.unexpected) return {};
  if (pending_.size() + chunk.size() > most_kept_text) {
    text_.unexpected = true;  // a warm-up this large is no single block: the shard is lost
    pending_.clear();
    return {};
  }
  pending_.append(chunk);
  return find_cut();
}

// Keeps the first line alone, or everything after it: the line that names the archive objdump
// was given.
std::string_view Tcutter::keep_by_first_line(std::string_view chunk) {
  const bool first_only = cut_.kind == Tcut::first_line;
  if (cut_found_) {
    if (first_only) return {};
    watch_kept(chunk);
    return chunk;
  }
  const size_t lf = chunk.find('\n');
  if (lf == std::string_view::npos) {
    if (pending_.size() + chunk.size() > most_kept_text) {
      text_.unexpected = true;
      return {};
    }
    if (!text_.unexpected) pending_.append(chunk);
    return {};
  }
  cut_found_ = true;
  if (first_only) {
    pending_.append(chunk.substr(0, lf + 1));
    watch_kept(pending_);
    return pending_;
  }
  pending_.clear();
  chunk.remove_prefix(lf + 1);
  watch_kept(chunk);
  return chunk;
}

// Looks for the kept part's first line among the complete pending lines not looked at yet, so
// that each byte is inspected once however the text arrives; once found, cuts there.
std::string_view Tcutter::find_cut() {
  for (size_t end; (end = pending_.find('\n', searched_)) != std::string::npos;) {
    const std::string_view line(pending_.data() + line_at_, end - line_at_);
    const Tline_kind k = kind_of(line);
    look_for_must_list(line, k);
    if (k == Tline_kind::section && header_end_ == std::string::npos) header_end_ = previous_;
    const bool after_empty = previous_ != std::string::npos && previous_ + 1 == line_at_;
    if (is_wanted(line, k) && after_empty && header_end_ != std::string::npos) {
      return cut_before_previous();
    }
    previous_ = line_at_;
    line_at_ = searched_ = end + 1;
  }
  searched_ = pending_.size();
  return {};
}

bool Tcutter::is_wanted(std::string_view line, Tline_kind k) const {
  if (cut_.kind == Tcut::at_section) {
    return k == Tline_kind::section && line.substr(section_title.size()) == cut_.section + ":";
  }
  return k == Tline_kind::block && block_address(line) == cut_.address;
}

// The empty line before the wanted one starts the kept part: records the file header and the
// dropped part, and returns the rest.
std::string_view Tcutter::cut_before_previous() {
  text_.file_header = pending_.substr(0, header_end_);
  text_.dropped = pending_.substr(header_end_, previous_ - header_end_);
  cut_found_ = true;
  pending_.erase(0, previous_);
  watch_kept(pending_);
  return pending_;
}

void Tcutter::watch_kept(std::string_view bytes) {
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
  const size_t size = before_title_.size();
  const size_t last = size < 2 ? std::string::npos : before_title_.rfind('\n', size - 2);
  text_.file_header = before_title_.substr(0, last == std::string::npos ? 0 : last + 1);
  return false;
}

bool Tcutter::starts_tail(std::string_view line, Tline_kind k) const {
  if (k == Tline_kind::block)
    return cut_.tail_from_block && block_address(line) == cut_.tail_from_block;
  return k == Tline_kind::section && cut_.tail_from_section &&
         line.substr(section_title.size()) == *cut_.tail_from_section + ":";
}

// Notes the instruction the cut says must be listed, in its section: "  68d4:\t..." .
void Tcutter::look_for_must_list(std::string_view line, Tline_kind k) {
  if (!cut_.must_list || text_.listed_must_list) return;
  const auto& [section, address] = *cut_.must_list;
  if (k == Tline_kind::section) {
    in_must_list_section_ = line.substr(section_title.size()) == section + ":";
    return;
  }
  if (k == Tline_kind::body && in_must_list_section_ && instruction_address(line) == address) {
    text_.listed_must_list = true;
  }
}

void Tcutter::watch_line(std::string_view line) {
  const bool body = !line.empty() && (line[0] == ' ' || line[0] == '\t');
  const Tline_kind k = body ? Tline_kind::body : kind_of(line);
  look_for_must_list(line, k);
  last_kind_ = k;
  if (!in_tail_ && !body && starts_tail(line, k)) in_tail_ = true;
  if (in_tail_) {
    append_bounded(text_.tail, line, text_.unexpected);
    append_bounded(text_.tail, "\n", text_.unexpected);
  }
  if (body) text_.first_lookup_complete = true;
  if (body || in_file_header(line, k) || !carries_state(k)) return;
  if (!text_.first_lookup_complete) text_.first_lookup.push_back({k, std::string(line)});
  if (text_.first_info.size() < Tshard_text::most_first_info)
    text_.first_info.push_back({k, std::string(line)});
  std::string& last = k == Tline_kind::function ? text_.last_function : text_.last_place;
  last.assign(line);
  text_.function_after_place = k == Tline_kind::function;
}

Tshard_text Tcutter::finish() {
  if (!carry_.empty()) {
    watch_line(carry_);
    text_.ends_in_line_feed = false;
  }
  text_.cut_found = cut_found_;
  text_.ends_in_empty_line = last_kind_ == Tline_kind::empty;
  return std::move(text_);
}
