// Listing lines: objdump's own layouts of the lines the engine needs.
#include "lines/listing_line.h"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Tlisting_line classify(std::string_view line, bool raw_bytes) {
  Tlisting_line out;
  constexpr std::string_view section_title = "Disassembly of section ";
  if (line.substr(0, section_title.size()) == section_title && line.size() > section_title.size() &&
      line.back() == ':') {
    out.kind = Tlisting_kind::section;
    out.name = line.substr(section_title.size(), line.size() - section_title.size() - 1);
    return out;
  }
  size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  const size_t digits = i;
  uint64_t address = 0;
  for (; i < line.size() && hex_digit(line[i]) >= 0 && i - digits < 16; ++i) {
    address = address << 4 | static_cast<uint64_t>(hex_digit(line[i]));
  }
  if (i > digits && i + 1 < line.size() && line[i] == ':' && line[i + 1] == '\t') {
    if (!raw_bytes || line.find('\t', i + 2) != std::string_view::npos) {
      out.kind = Tlisting_kind::instruction;
      out.address = address;
    }
    return out;
  }
  if (!line.empty() && line[0] != ' ' && line[0] != '\t' &&
      line.find(":     file format ") != std::string_view::npos) {
    out.kind = Tlisting_kind::object;
  }
  return out;
}
