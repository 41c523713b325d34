// Passes: the scan, the priming and the writer, through one line buffer.
#include "annotate/passes.h"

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
