// Listing scan: the first pass, which finds the source references and opens their files.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "annotate/tables.h"
#include "io/input.h"

// Told, before each read of more of the listing, the listing line up to which the scan knows
// every reference; a writer behind the scan may write that far.
using Tscan_progress = std::function<void(uint64_t settled)>;

// Reads listing to its end through buf (line_limit + 1 characters) and fills t. Notices of
// unreadable line numbers are appended to *notices, or written to stderr when it is null.
void scan_listing(Ttables& t, Tinput* listing, char* buf, std::string* notices = nullptr,
                  const Tscan_progress& progress = {});

// Reads a line number the way "%u" does: leading white space, an optional sign, decimal
// digits, anything after them ignored; the value wraps to 32 bits. False without digits.
bool read_line_number(std::string_view text, uint32_t& n);
