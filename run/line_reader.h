// Line reader: the one way srcmix reads text, from listings and sources alike.
#pragma once

#include <cstdio>

// The most characters a line keeps; the rest of a longer line is read and dropped.
constexpr unsigned line_limit = 2048;

// Reads one line of f into buf (at most limit characters and a terminator), dropping every
// carriage return and consuming the line feed. With no buffer and limit 0 it skips a line.
// Does nothing when limit > 0 and buf is null, or when f is null.
void read_line(char* buf, unsigned limit, std::FILE* f);

// True once f has met its end or failed: a read error ends every reading loop as the end
// would, so an unreadable stream can never make a loop spin.
bool stream_ended(std::FILE* f);
