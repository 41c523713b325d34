// Annotated listing writer: the second pass, which copies the listing and adds source blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "annotate/tables.h"
#include "io/input.h"
#include "io/output.h"

// Copies listing to out line by line and writes a source block after each reference line.
// buf (line_limit + 1 characters) serves the listing and the sources; lookups grow indexes.
// Stops soon after a write of out fails.
void write_annotated(Ttables& t, Tinput* listing, Toutput& out, char* buf);

// The same, a stretch at a time. Behind the scan, it writes only what the references found so
// far decide, the files indexed from their first lines instead of primed; it stops at a block
// that only the whole scan can tell (a window that starts past its file's end), which waits,
// its line written, until the scan has ended and the files not indexed so are primed.
class Twriter {
 public:
  Twriter(Ttables& t, Tinput* listing, Toutput& out, char* buf, bool behind_scan = false);
  ~Twriter();
  Twriter(const Twriter&) = delete;
  Twriter& operator=(const Twriter&) = delete;

  // Writes the listing's lines up to line `last`, whose references the tables hold, or up to
  // a block that waits.
  void write_to(uint64_t last);
  // The lines that are left, to the listing's end or a block that waits.
  void write_rest();
  // The file of the block that waits, if one does.
  std::optional<int32_t> waiting_file() const;
  // After the scan, that file primed again with the others: writes the block that waited, and
  // from now on writes as after the scan.
  void go_on_primed();

 private:
  struct Tstate;
  std::unique_ptr<Tstate> state_;
};
