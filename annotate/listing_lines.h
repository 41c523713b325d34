// Listing lines: the shapes of objdump's section titles and instruction lines, which the line
// check and the seams between parts both read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// What a section title starts with, its section's name and a colon following.
constexpr std::string_view section_title = "Disassembly of section ";

// What an inlined-by line starts with: "inlined by FILE:LINE (FUNCTION)", with --inlines.
constexpr std::string_view inlined_by = "inlined by ";

// What follows an object's name in the header objdump prints before each object's listing.
constexpr std::string_view format_title = ":     file format ";

// The object's name in a header line "NAME:     file format FORMAT" (an archive's member's,
// or the input's), or nullopt.
std::optional<std::string_view> object_heading(std::string_view line);

// The section's name in a listing line "Disassembly of section NAME:", or nullopt.
std::optional<std::string_view> section_heading(std::string_view line);

// The address of an instruction line, "   1a:\t...": blanks, hex digits, a colon and a tab.
// objdump pads an address with blanks only up to the digits its section's last address needs,
// so a 16-digit one ("ffffffff81000000:\t") starts the line.
std::optional<uint64_t> instruction_address(std::string_view line);
