// Listing grammar: line kinds, section titles, addresses, function, place and inlined-by lines.
#include "listing/grammar.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace {

// Tells listing lines apart by their shape and cuts out the addresses, names and places they
// carry. Both address readers rest on leading_address: instruction_address skips blanks before it,
// block_address starts at the first character. kind_of tries the shapes in a fixed order and calls
// a line that fits none a place. Nothing is kept between calls, and returned views point into the
// caller's text, which must outlive them.
constexpr std::string_view archive_title = "In archive ";
constexpr std::string_view nested_archive_title = "In nested archive ";

// Each byte's value as a lower-case hex digit, or -1: a table, since every listing line's
// address is read.
constexpr auto hex_digits = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int c = 0; c < 10; ++c) values['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) values['a' + c] = static_cast<int8_t>(10 + c);
  return values;
}();

// The cast keeps bytes from 0x80 up from becoming negative indexes where char is signed.
int hex_digit(char c) { return hex_digits[static_cast<unsigned char>(c)]; }

// How many blanks line starts with. Most instruction lines pad their address with several:
// eight are compared at a time where the byte order allows.
size_t leading_blanks(std::string_view line) {
  size_t at = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t blanks = 0x2020202020202020;
    for (; at + 8 <= line.size(); at += 8) {
      uint64_t word = 0;
      std::memcpy(&word, line.data() + at, 8);
      // The lowest set bit of the difference lies in the first byte that is no blank: for three
      // blanks and a '1', 0x20 ^ 0x31 = 0x11 sits in byte 3, its lowest bit is bit 24, and 24 / 8
      // = 3.
      if (word != blanks) return at + static_cast<size_t>(std::countr_zero(word ^ blanks) / 8);
    }
  }
  while (at < line.size() && line[at] == ' ') ++at;
  return at;
}

}  // namespace

Tline_kind kind_of(std::string_view line) {
  if (line.empty()) return Tline_kind::empty;
  if (line[0] == ' ' || line[0] == '\t' || instruction_address(line)) return Tline_kind::body;
  // Section titles and block headers end in ':' too, so both are tried before the function line.
  if (line.starts_with(section_title) && line.ends_with(':')) return Tline_kind::section;
  if (block_address(line)) return Tline_kind::block;
  if (line.find(format_title) != std::string_view::npos || line.starts_with(archive_title) ||
      line.starts_with(nested_archive_title)) {
    return Tline_kind::file;
  }
  if (line.starts_with(inlined_by)) return Tline_kind::inlined;
  if (line.ends_with(':')) return Tline_kind::function;
  return Tline_kind::place;
}

std::optional<uint64_t> leading_address(std::string_view text, size_t& digits) {
  uint64_t address = 0;
  const size_t most = std::min(text.size(), size_t{17});  // one past 16 tells a longer run
  for (digits = 0; digits < most; ++digits) {
    const int value = hex_digit(text[digits]);
    if (value < 0) break;
    // A seventeenth digit shifts the first one out, but a run that long is refused below.
    address = address << 4 | static_cast<uint64_t>(value);
  }
  if (digits == 0 || digits > 16) return std::nullopt;
  return address;
}

std::optional<std::string_view> object_heading(std::string_view line) {
  // Instruction lines mostly start with a blank: passed over at once.
  if (line.size() <= format_title.size() || line[0] == ' ') return std::nullopt;
  // The last title in the line counts, so a name holding the same text stays whole. Index 0 would
  // leave no name, a title at the line's end no format.
  const size_t at = line.rfind(format_title);
  if (at == 0 || at == std::string_view::npos || at + format_title.size() == line.size()) {
    return std::nullopt;
  }
  return line.substr(0, at);
}

std::optional<std::string_view> section_heading(std::string_view line) {
  if (!line.starts_with(section_title) || !line.ends_with(':') ||
      line.size() <= section_title.size() + 1) {
    return std::nullopt;
  }
  return line.substr(section_title.size(), line.size() - section_title.size() - 1);
}

std::optional<uint64_t> instruction_address(std::string_view line) {
  size_t text_at = 0;
  return instruction_address(line, text_at);
}

std::optional<uint64_t> instruction_address(std::string_view line, size_t& text_at) {
  size_t at = leading_blanks(line);
  size_t digits = 0;
  const std::optional<uint64_t> address = leading_address(line.substr(at), digits);
  at += digits;
  if (!address || at + 1 >= line.size() || line[at] != ':' || line[at + 1] != '\t') {
    return std::nullopt;
  }
  // Set only on success: in "   1a:\t", three blanks and two digits put the colon at 5 and the
  // text at 7.
  text_at = at + 2;
  return address;
}

std::optional<uint64_t> block_address(std::string_view line) {
  size_t digits = 0;
  const std::optional<uint64_t> address = leading_address(line, digits);
  if (!address || line.substr(digits, 2) != " <" || !line.ends_with(">:")) return std::nullopt;
  return address;
}

bool is_function_line(std::string_view line) {
  if (line.empty() || line.back() != ':') return false;
  if (line[0] == 'D' && line.starts_with(section_title)) return false;
  // "f<int>:" ends in ">:" and starts with a hex digit, but "<i" follows that digit instead of "
  // <", so it is a function line.
  return !line.ends_with(">:") || !block_address(line);
}

std::string_view place_of(std::string_view line) {
  if (!line.starts_with(inlined_by)) return line;
  const std::string_view site = line.substr(inlined_by.size());
  if (site.empty() || site.back() != ')') return {};
  size_t open = site.size();
  for (int depth = 0; open > 0;) {
    const char c = site[--open];
    // Going backwards, the final ')' makes the depth 1 and the '(' that opens the whole name
    // brings it back to 0: "(f(g))" gives 1, 2, 1, 0.
    depth += c == ')' ? 1 : c == '(' ? -1 : 0;
    if (depth == 0) break;
  }
  if (open == 0 || site[open] != '(' || site[open - 1] != ' ') return {};
  const std::string_view place = site.substr(0, open - 1);
  const size_t colon = place.rfind(':');
  // The file part may be empty, so ":7" passes, while "/x.c:" and "/x.c:1x" are refused.
  if (colon == std::string_view::npos || colon + 1 == place.size() ||
      place.find_first_not_of("0123456789", colon + 1) != std::string_view::npos) {
    return {};
  }
  return place;
}
