// System text: the files of /proc and /sys read whole, their numbers and fields.
#include "io/system_text.h"

#include <charconv>
#include <fstream>
#include <sstream>

// Reads small text files and takes them apart. Failures come back as an empty string or nullopt,
// and the pieces from split point into the caller's text, which must outlive them.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<uint64_t> number_of(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  const size_t last = text.find_last_not_of(" \t\n");
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, last - first + 1);
  uint64_t n = 0;
  // A sign, an overflow or trailing text such as the kB in "12 kB" fails the check below.
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t end = text.find(at, start);
    // For the last piece end is npos, and substr cuts the huge length to what remains.
    parts.push_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}
