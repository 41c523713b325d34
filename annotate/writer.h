// Annotated listing writer: the second pass, which copies the listing and adds source blocks.
#pragma once

#include <cstdint>
#include <memory>

#include "annotate/tables.h"
#include "io/input.h"
#include "io/output.h"

// Copies listing to out line by line and writes a source block after each reference line.
// buf (line_limit + 1 characters) serves the listing and the sources; lookups grow indexes.
// Stops soon after a write of out fails.
void write_annotated(Ttables& t, Tinput* listing, Toutput& out, char* buf);

// The same, a stretch at a time. Behind the scan, it writes only what the references found so
// far decide, the files indexed from their first lines instead of primed; it gives up at a
// block that only the whole scan can tell (a window that starts past its file's end), and the
// listing is then written again by the two passes.
class Twriter {
 public:
  Twriter(Ttables& t, Tinput* listing, Toutput& out, char* buf, bool behind_scan = false);
  ~Twriter();
  Twriter(const Twriter&) = delete;
  Twriter& operator=(const Twriter&) = delete;

  // Writes the listing's lines up to line `last`, whose references the tables hold; false
  // once it gave up.
  bool write_to(uint64_t last);
  // The lines that are left, to the listing's end.
  bool write_rest();

 private:
  struct Tstate;
  std::unique_ptr<Tstate> state_;
};
