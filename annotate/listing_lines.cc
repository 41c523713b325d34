// Listing lines: section titles and instruction lines.
#include "annotate/listing_lines.h"

namespace {

// Lowercase only, as objdump prints addresses; -1 ends a run of digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<std::string_view> object_heading(std::string_view line) {
  // Instruction lines mostly start with a blank: passed over at once.
  if (line.size() <= format_title.size() || line[0] == ' ') return std::nullopt;
  // The last match is taken, so a name that itself contains the title text stays whole; an empty
  // name or format is refused.
  const size_t at = line.rfind(format_title);
  if (at == 0 || at == std::string_view::npos || at + format_title.size() == line.size()) {
    return std::nullopt;
  }
  return line.substr(0, at);
}

std::optional<std::string_view> section_heading(std::string_view line) {
  // The size test refuses a title with no name between the blank and the colon.
  if (!line.starts_with(section_title) || !line.ends_with(':') ||
      line.size() <= section_title.size() + 1) {
    return std::nullopt;
  }
  return line.substr(section_title.size(), line.size() - section_title.size() - 1);
}

std::optional<uint64_t> instruction_address(std::string_view line) {
  size_t at = 0;
  while (at < line.size() && line[at] == ' ') ++at;
  uint64_t address = 0;
  const size_t digits = at;
  for (; at < line.size() && hex_digit(line[at]) >= 0; ++at) {
    // A seventeenth digit would shift the first out of the 64 bits.
    if (at - digits == 16) return std::nullopt;
    address = address << 4 | static_cast<uint64_t>(hex_digit(line[at]));
  }
  // The tab tells an instruction from other lines that begin with hex digits, such as a symbol's
  // "0000000000001130 <main>:", which already fails at the blank.
  if (at == digits || at + 1 >= line.size() || line[at] != ':' || line[at + 1] != '\t') {
    return std::nullopt;
  }
  return address;
}
