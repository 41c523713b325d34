// Destination: where a run's annotated listing goes, and when the output file may be opened.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "annotate/early_writer.h"
#include "annotate/scan.h"
#include "annotate/tables.h"
#include "run/disassembler.h"
#include "run/input.h"
#include "run/output.h"

// A failed objdump run must leave the output file as it was, yet the annotated listing is best
// made while objdump still writes. So the early writer writes into a file without a name beside
// the output until objdump has succeeded; then the output file is opened, takes over what was
// written and gets the rest directly. A listing that the early writer cannot make (see holds)
// is written again into the output by write_annotated from the saved listing.
class Tdestination final : public Tscan_listener {
 public:
  // out_name: the output file; tmp_name: the saved listing; buf: the scan's line buffer.
  Tdestination(std::string out_name, const char* tmp_name, char* buf);

  // The objdump run that writes the listing, asked now and then whether it has succeeded.
  void watch(Tdisassembly* objdump) { objdump_ = objdump; }

  void listing_line(std::string_view line, const Tref* ref, Tfile* f) override;

  // Once objdump has succeeded: opens the saved listing ("open tmpfile") and the output file
  // (Terr), unless that is done already.
  void open();

  // After priming: completes the output, writing it again from the listing where the early
  // writer's copy does not hold; "write output file" when a write failed.
  void finish(Ttables& t);

 private:
  void drop_early_output();

  std::string out_name_;
  const char* tmp_name_;
  char* buf_;
  std::unique_ptr<Toutput> out_;  // the unnamed file, then the output file
  bool opened_ = false;
  uint64_t early_budget_ = 0;  // the unnamed file may take this much of the free space
  Tearly_writer early_;
  std::unique_ptr<Tinput> listing_;
  Tdisassembly* objdump_ = nullptr;
  uint32_t lines_ = 0;
};
