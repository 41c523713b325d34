// Early writer: listing lines and blocks as the scan meets them, from indexes starting at line 1.
#include "annotate/early_writer.h"

#include "annotate/line_index.h"
#include "annotate/writer.h"

namespace {

// An index from line 1 holds every line up to the highest window; a listing that names a line
// this far down a file gives way to the two passes, whose index starts near its smallest line.
constexpr uint64_t highest_early_line = uint64_t{1} << 22;

}  // namespace

std::vector<off_t>& Tearly_writer::offsets_of(const Tfile& f) {
  const size_t at = static_cast<size_t>(f.id - 1);
  if (offsets_.size() <= at) offsets_.resize(at + 1);
  if (offsets_[at].empty()) offsets_[at].push_back(0);
  return offsets_[at];
}

void Tearly_writer::listing_line(std::string_view line, const Tref* ref, Tfile* f) {
  if (out_ == nullptr) return;
  out_->put(line);
  out_->put('\n');
  if (ref == nullptr) return;
  const Twindow w = window_for(ref->src_line);
  if (w.end > highest_early_line) return abandon();
  write_block_head(*out_, *f, *ref);
  write_block_rest(*out_, *f, *ref, line_offset(*f->fi, offsets_of(*f), 1, w.start), buf_);
}

bool Tearly_writer::holds(const Ttables& t) const {
  if (abandoned()) return false;
  for (const Tfile& f : t.files) {
    if (f.line_pos.empty()) continue;  // no reference, so no block and no index
    const size_t at = static_cast<size_t>(f.id - 1);
    if (at >= offsets_.size()) return false;
    const std::vector<off_t>& own = offsets_[at];
    if (own.size() < f.first_src_line || own[f.first_src_line - 1] != f.line_pos[0]) return false;
  }
  return true;
}
