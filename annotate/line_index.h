// Source line-offset index: where each source line starts, learnt once and lazily.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "annotate/tables.h"
#include "annotate/window.h"

// Gives every referenced file its first indexed line (the context above its smallest reference)
// and that line's offset; a file indexed already is left as it is. Reads a file only up to that
// line.
void prime_line_pos(Ttables& t);

// For a writer behind the scan, before f's smallest reference is known: f indexed from its
// first line, which later references cannot move, since none is smaller.
void index_from_top(Tfile& f);
// Such a file made ready for the priming again, its smallest reference taken from the tables'.
void unindex_for_priming(Ttables& t, Tfile& f);

// Offset of line n in f. Reads f only to grow the index; -1 when f ends first.
off_t find_line_pos(Tfile& f, uint64_t n);
