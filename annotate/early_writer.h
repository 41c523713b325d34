// Early writer: the annotated listing made in the scan's own pass, while the listing may still
// be growing, so that writing it costs next to nothing beyond objdump's own time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "annotate/scan.h"
#include "annotate/tables.h"
#include "run/output.h"

// A window's lines do not depend on where its file's index begins, unless that first indexed
// line lies past the file's end: priming then leaves the end's offset in entry 0, and a window
// that starts there shows one empty line. So the early writer reads every window through an
// index of its own that begins at line 1, and its output is write_annotated's own exactly when,
// for every file, priming gives the first indexed line the same offset as that index (holds).
class Tearly_writer final : public Tscan_listener {
 public:
  // Writes into out, or nothing when it is null. buf is the scan's line buffer.
  Tearly_writer(Toutput* out, char* buf) : out_(out), buf_(buf) {}

  void listing_line(std::string_view line, const Tref* ref, Tfile* f) override;

  // Stops writing for good: what was written is then incomplete.
  void abandon() { out_ = nullptr; }
  bool abandoned() const { return out_ == nullptr; }

  // After prime_line_pos: true when everything written equals write_annotated's output.
  bool holds(const Ttables& t) const;

 private:
  std::vector<off_t>& offsets_of(const Tfile& f);

  Toutput* out_;
  char* buf_;
  std::vector<std::vector<off_t>> offsets_;  // per file id - 1: entry k is line k + 1's offset
};
