// Listing scan: the first pass, which finds the source references and opens their files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "annotate/tables.h"
#include "io/input.h"

// Reads listing to its end through buf (line_limit + 1 characters) and fills t. Notices of
// unreadable line numbers are appended to *notices, or written to stderr when it is null.
void scan_listing(Ttables& t, Tinput* listing, char* buf, std::string* notices = nullptr);

// A function symbol's line, where objdump starts the block of a symbol:
// "0000000000000040 <name>:", the address in 1 to 16 lower-case hex digits.
bool is_symbol_line(std::string_view line);

// A function line: objdump's "name():", or with -C a demangled name and ':'; any line that
// ends in ':' and is neither a section title nor a block header ("0000000000000040 <f>:").
bool is_function_line(std::string_view line);

// The place a line names as "path:N" text: the line itself, but for a call site of inlined code,
// "inlined by FILE:LINE (FUNCTION)", whose place is FILE:LINE. Paths and C++ names may hold
// colons, spaces and parentheses: FUNCTION is the balanced parenthesised text that ends the
// line, and LINE the decimal digits after the last colon before it. Empty for an inlined-by
// line of another shape.
std::string_view place_of(std::string_view line);

// Reads a line number the way "%u" does: leading white space, an optional sign, decimal
// digits, anything after them ignored; the value wraps to 32 bits. False without digits.
bool read_line_number(std::string_view text, uint32_t& n);
