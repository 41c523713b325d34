// Annotated listing writer: the second pass, which copies the listing and adds source blocks.
#pragma once

#include <cstdint>

#include "annotate/tables.h"
#include "io/input.h"
#include "io/output.h"

// Copies listing to out line by line and writes a source block after each reference line.
// buf (line_limit + 1 characters) serves the listing and the sources; lookups grow indexes.
// Stops soon after a write of out fails.
void write_annotated(Ttables& t, Tinput* listing, Toutput& out, char* buf);
