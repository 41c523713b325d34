// Listing grammar: the kinds of line in objdump's -drl listing and the parts they carry, read
// alike by the annotation and by the seams between parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// What a section title starts with, its section's name and a colon following.
constexpr std::string_view section_title = "Disassembly of section ";

// What an inlined-by line starts with: "inlined by FILE:LINE (FUNCTION)", with --inlines.
constexpr std::string_view inlined_by = "inlined by ";

// The lines of an objdump -drl listing, told apart by their shape.
enum class Tline_kind {
  empty,
  body,      // an instruction, a relocation or "...": it begins with white space
  block,     // "0000000000000040 <name>:", where a symbol's block starts
  section,   // "Disassembly of section .text:"
  function,  // "name():", or with -C a demangled name and ':', printed when the function changes
  file,      // "x.o:     file format elf64-x86-64", and "In archive x.a:" before an archive's
  place,     // "path:N", printed when the line changes; any other line
  inlined,   // "inlined by path:N (name)": with --inlines, for every instruction of inlined code
};
Tline_kind kind_of(std::string_view line);

// Function, place and inlined-by lines tell what the debug information says of the code; every
// other line is the same in any run.
inline bool is_info(Tline_kind k) {
  return k == Tline_kind::function || k == Tline_kind::place || k == Tline_kind::inlined;
}

// Function and place lines carry objdump's line state; an inlined-by line follows from its
// instruction alone and changes nothing that objdump prints next.
inline bool carries_state(Tline_kind k) {
  return k == Tline_kind::function || k == Tline_kind::place;
}

// The hex digits at the start of text, as an address; digits tells how many there were. More
// than 16 is no address.
std::optional<uint64_t> leading_address(std::string_view text, size_t& digits);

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
// The same, and where the text after the address's ":\t" starts.
std::optional<uint64_t> instruction_address(std::string_view line, size_t& text_at);

// The address of a block header line; nullopt for any other line.
std::optional<uint64_t> block_address(std::string_view line);

// A function line: objdump's "name():", or with -C a demangled name and ':'; any line that
// ends in ':' and is neither a section title nor a block header ("0000000000000040 <f>:").
bool is_function_line(std::string_view line);

// The place a line names as "path:N" text: the line itself, but for a call site of inlined code,
// "inlined by FILE:LINE (FUNCTION)", whose place is FILE:LINE. Paths and C++ names may hold
// colons, spaces and parentheses: FUNCTION is the balanced parenthesised text that ends the
// line, and LINE the decimal digits after the last colon before it. Empty for an inlined-by
// line of another shape.
std::string_view place_of(std::string_view line);
