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

// Reads a line number the way "%u" does: leading white space, an optional sign, decimal
// digits, anything after them ignored; the value wraps to 32 bits. False without digits.
bool read_line_number(std::string_view text, uint32_t& n);
