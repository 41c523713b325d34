// Listing lines: objdump's line grammar (listing/), and the one distinction the engine adds,
// an instruction from the bytes that continue it.
#include "lines/listing_line.h"

#include "listing/grammar.h"

Tlisting_line classify(std::string_view line, bool raw_bytes) {
  Tlisting_line out;
  if (line.empty()) return out;
  // Only a section title starts with 'D': no address does, and most lines have one.
  if (line[0] == 'D') {
    if (const std::optional<std::string_view> name = section_heading(line)) {
      out.kind = Tlisting_kind::section;
      out.name = *name;
      return out;
    }
  }
  size_t bytes_at = 0;
  if (const std::optional<uint64_t> address = instruction_address(line, bytes_at)) {
    // "ADDR:\tBYTES\tTEXT"; bytes continued from the line before stop after "ADDR:\tBYTES".
    if (!raw_bytes || line.find('\t', bytes_at) != std::string_view::npos) {
      out.kind = Tlisting_kind::instruction;
      out.address = *address;
    }
    return out;
  }
  // "In archive X:" is a file line too, but begins no object of its own.
  if (kind_of(line) == Tline_kind::file &&
      line.find(":     file format ") != std::string_view::npos) {
    out.kind = Tlisting_kind::object;
  }
  return out;
}
