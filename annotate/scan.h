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

// A function line: objdump's "name():", or with -C a demangled name and ':'; any line that
// ends in ':' and is neither a section title nor a block header ("0000000000000040 <f>:").
bool is_function_line(std::string_view line);

// The call site of an inlined-by line, "inlined by FILE:LINE (FUNCTION)": FUNCTION is the
// balanced parenthesised text that ends the line, FILE what comes before the last colon before
// it, and LINE decimal digits. False for any other line.
bool split_call_site(std::string_view line, std::string_view& path, uint32_t& src_line);

// Reads a line number the way "%u" does: leading white space, an optional sign, decimal
// digits, anything after them ignored; the value wraps to 32 bits. False without digits.
bool read_line_number(std::string_view text, uint32_t& n);
