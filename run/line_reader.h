// Line reader: the one way srcmix reads text, from listings and sources alike.
#pragma once

#include "run/input.h"

// The most characters a line keeps; the rest of a longer line is read and dropped.
constexpr unsigned line_limit = 2048;

// Reads one line of in into buf (at most limit characters and a terminator), dropping every
// carriage return and consuming the line feed. With no buffer and limit 0 it skips a line.
// Does nothing when limit > 0 and buf is null, or when in is null.
void read_line(char* buf, unsigned limit, Tinput* in);

// True once in has met its end or failed: a read error ends every reading loop as the end
// would, so an unreadable file can never make a loop spin.
inline bool stream_ended(const Tinput* in) { return in->eof() || in->error(); }
