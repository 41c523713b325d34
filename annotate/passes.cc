// Passes: the scan, the priming and the writer, through one line buffer.
#include "annotate/passes.h"

#include <optional>

#include "annotate/line_index.h"
#include "annotate/scan.h"
#include "annotate/writer.h"
#include "io/line_reader.h"

Tpasses::Tpasses(Ttables& t, size_t listing_buffer)
    : t_(t), listing_buffer_(listing_buffer), line_(line_limit + 1) {}

int Tpasses::scan(Tbytes& listing, std::string* notices) {
  Tinput in(listing, listing_buffer_);
  scan_listing(t_, &in, line_.data(), notices);
  return in.error() ? in.error_number() : 0;
}

int Tpasses::scan_writing(Tbytes& listing, Toutput& out, std::string* notices) {
  behind_listing_ = std::make_unique<Tinput>(listing, listing_buffer_);
  behind_line_.assign(line_limit + 1, '\0');
  behind_ = std::make_unique<Twriter>(t_, behind_listing_.get(), out, behind_line_.data(), true);
  Tinput in(listing, listing_buffer_);
  scan_listing(t_, &in, line_.data(), notices, [this](uint64_t settled) {
    if (behind_) behind_->write_to(settled);
  });
  return in.error() ? in.error_number() : 0;
}

int Tpasses::finish_writing() {
  behind_->write_rest();
  // A file whose block waited is the one file indexed behind the scan that the priming may
  // index otherwise: every other one has a window inside it, above which its smallest lies.
  if (const std::optional<int32_t> id = behind_->waiting_file()) {
    if (Tfile* f = find_file_by_id(t_, *id)) unindex_for_priming(t_, *f);
  }
  prime_line_pos(t_);
  behind_->go_on_primed();
  behind_->write_rest();
  const int err = behind_listing_->error() ? behind_listing_->error_number() : 0;
  behind_.reset();
  behind_listing_.reset();
  return err;
}

int Tpasses::write(Tbytes& listing, Toutput& out) {
  Tinput in(listing, listing_buffer_);
  prime_line_pos(t_);
  write_annotated(t_, &in, out, line_.data());
  return in.error() ? in.error_number() : 0;
}

int annotate(Ttables& t, Tbytes& listing, Toutput& out, std::string* notices,
             size_t listing_buffer) {
  Tpasses passes(t, listing_buffer);
  const int scanned = passes.scan(listing, notices);
  return scanned != 0 ? scanned : passes.write(listing, out);
}
