// The sources that the real-objdump tests compile: C with a header's inline function, C++ with
// templates and the standard library, and assembler. Tests search listings for their lines, so a
// line moved here is a test to look at again.
#pragma once

#include "tests/test_util.h"

// twice.h: a static inline function, lines 1-4; its body, line 3.
extern const char* const twice_h;
// prog.c: add (lines 4-11: its first statement `int s = a + b;` on line 6, twice called on 7, a
// loop on 8-9), pick (13, calls twice) and scale (14-19); no main.
extern const char* const prog_c;
// main.c: main, calling add.
extern const char* const main_c;
// shapes.cc: templates and the standard library inlined, a lambda, and functions without a
// linkage name (extern "C", main), which take the ELF symbol's name.
extern const char* const shapes_cc;
// span.s: one symbol whose size spans the next, and one with no size.
extern const char* const span_s;
// loc.s: line directives: a file that changes on one line, a discriminator, and line 0.
extern const char* const loc_s;

// Writes all of them into dir under the names above.
void write_fixture_sources(const Tdir& dir);
