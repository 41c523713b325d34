// Annotated listing writer: the second pass, which copies the listing and adds source blocks.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "annotate/tables.h"
#include "run/input.h"
#include "run/output.h"

// Copies listing to out line by line and writes a source block after each reference line.
// buf (line_limit + 1 characters) serves the listing and the sources; lookups grow indexes.
void write_annotated(Ttables& t, Tinput* listing, Toutput& out, char* buf);

// A block in two steps, so that the lookup of its window's first line comes between them:
// the separators and header, then the window read from window_pos (none for -1) and the last
// separator.
void write_block_head(Toutput& out, const Tfile& f, const Tref& ref);
void write_block_rest(Toutput& out, Tfile& f, const Tref& ref, off_t window_pos, char* buf);

// The source lines that the block of a reference to line s shows, first and last.
struct Twindow {
  uint32_t start;
  uint64_t end;  // may pass the 32-bit range
};
Twindow window_for(uint32_t s);
