// Passes: the one way to run the scan, the priming and the writer over a listing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "annotate/tables.h"
#include "annotate/writer.h"
#include "io/input.h"
#include "io/output.h"

// The passes over one listing, with the line buffer they share. The scan may read the listing
// as its bytes arrive; the writer reads it again from its start.
class Tpasses {
 public:
  // The listing's lines are short and many: it is read through buffers of this size.
  static constexpr size_t default_listing_buffer = size_t{128} << 10;

  explicit Tpasses(Ttables& t, size_t listing_buffer = default_listing_buffer);

  // The first pass: fills the tables from the listing. Notices of unreadable line numbers and
  // of newer sources are appended to *notices, or written to stderr when it is null. Returns
  // the errno of a failed read of the listing, or 0.
  int scan(Tbytes& listing, std::string* notices = nullptr);
  // The first pass with the writer behind it: out gets the annotated listing as the scan
  // finds its references, while the listing's next bytes are awaited. Returns as scan does.
  int scan_writing(Tbytes& listing, Toutput& out, std::string* notices = nullptr);
  // After scan_writing: primes the files the writer has not indexed, as write() would, and
  // writes the lines that are left, from a block that waited for the scan's end, if one did.
  // Returns the errno of a failed read of the listing, or 0.
  int finish_writing();
  // Primes the line-offset indexes and writes the annotated listing to out. Returns the errno
  // of a failed read of the listing, or 0.
  int write(Tbytes& listing, Toutput& out);

 private:
  Ttables& t_;
  size_t listing_buffer_;
  std::vector<char> line_;  // line_limit characters and a terminator
  // The writer behind the scan, with its own reader of the listing and its own line buffer.
  std::unique_ptr<Tinput> behind_listing_;
  std::vector<char> behind_line_;
  std::unique_ptr<Twriter> behind_;
};

// Both passes over a listing that is complete; the errno of a failed read, or 0.
int annotate(Ttables& t, Tbytes& listing, Toutput& out, std::string* notices = nullptr,
             size_t listing_buffer = Tpasses::default_listing_buffer);
