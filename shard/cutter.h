// Cutter: splits a shard's output as it is drained into the part it drops and the part it keeps.
#pragma once

#include <string>
#include <string_view>

#include "shard/seam.h"

// Splits a shard's output, as it arrives, into the part it drops and the part it keeps, and
// learns what the seam checks need.
class Tcutter {
 public:
  static constexpr size_t most_kept_text = size_t{16} << 20;

  explicit Tcutter(Tcut cut) : cut_(std::move(cut)) { cut_found_ = cut_.kind == Tcut::keep_all; }

  // The bytes of chunk (and of chunks before it) that belong to the kept part, in order; the
  // view lasts until the next call.
  std::string_view keep(std::string_view chunk);
  // After the last chunk: what the text said.
  Tshard_text finish();

 private:
  std::string_view keep_by_first_line(std::string_view chunk);
  std::string_view find_cut();
  bool is_wanted(std::string_view line, Tline_kind k) const;
  std::string_view cut_before_previous();
  void watch_kept(std::string_view bytes);
  void watch_line(std::string_view line);
  bool in_file_header(std::string_view line, Tline_kind k);
  bool starts_tail(std::string_view line, Tline_kind k) const;
  void look_for_must_list(std::string_view line, Tline_kind k);

  Tcut cut_;
  bool cut_found_;
  std::string pending_;  // the dropped part so far, while the cut is not found
  // Where find_cut goes on in pending_: the line it looks at next, how far that line was searched
  // for its line feed, the start of the line before and the file header's end, once known.
  size_t line_at_ = 0;
  size_t searched_ = 0;
  size_t previous_ = std::string::npos;
  size_t header_end_ = std::string::npos;
  std::string carry_;  // the unfinished last line of the kept part
  Tshard_text text_;
  std::string before_title_;  // a whole listing's lines before its first section title
  bool title_seen_ = false;
  bool in_tail_ = false;
  bool in_must_list_section_ = false;
  Tline_kind last_kind_ = Tline_kind::empty;
};
