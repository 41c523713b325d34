// Source line-offset index: where each source line starts, learnt once and lazily.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "annotate/tables.h"
#include "annotate/window.h"

// Gives every referenced file its first indexed line (the context above its smallest reference)
// and that line's offset. Reads a file only up to that line.
void prime_line_pos(Ttables& t);

// Offset of line n in f. Reads f only to grow the index; -1 when f ends first.
off_t find_line_pos(Tfile& f, uint64_t n);
