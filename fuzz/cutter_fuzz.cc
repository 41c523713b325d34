// Fuzz target: a shard's output through the cutter in chunks of any sizes must keep the same
// bytes and learn the same text as in one chunk, and the bytes it keeps are the output's end.
//
// Input: three lines, then the shard's output. "block HEX", "section NAME" or "all": where the
// kept part starts; "tail block HEX", "tail section NAME" or "tail none": where the next shard's
// warm-up starts; "chunks N...": the chunk sizes, taken in turn.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "shard/cutter.h"

namespace {

// The next line of data, its line feed taken off; all of data when it holds none.
std::string_view take_line(std::string_view& data) {
  const size_t end = data.find('\n');
  const std::string_view line = data.substr(0, end);
  data.remove_prefix(end == std::string_view::npos ? data.size() : end + 1);
  return line;
}

bool starts_with(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

uint64_t hex_of(std::string_view text) {
  return std::strtoull(std::string(text).c_str(), nullptr, 16);
}

Tcut cut_of(std::string_view where, std::string_view tail) {
  Tcut cut;
  if (starts_with(where, "block ")) {
    cut.kind = Tcut::at_block;
    cut.address = hex_of(where.substr(6));
    cut.warmed = true;
  } else if (starts_with(where, "section ")) {
    cut.kind = Tcut::at_section;
    cut.section = where.substr(8);
  }
  if (starts_with(tail, "tail block ")) cut.tail_from_block = hex_of(tail.substr(11));
  if (starts_with(tail, "tail section ")) cut.tail_from_section = std::string(tail.substr(13));
  return cut;
}

// The numbers in line, each from 1 to 65536; at least one.
std::vector<size_t> chunk_sizes(std::string_view line) {
  constexpr size_t largest = size_t{1} << 16;
  std::vector<size_t> sizes;
  for (size_t at = line.find_first_of("0123456789"); at != std::string_view::npos;) {
    const size_t end = std::min(line.find_first_not_of("0123456789", at), line.size());
    const std::string_view digits = line.substr(at, end - at);
    const size_t n = digits.size() > 5 ? largest : std::stoul(std::string(digits));
    if (n > 0) sizes.push_back(std::min(n, largest));
    at = line.find_first_of("0123456789", end);
  }
  if (sizes.empty()) sizes.push_back(1);
  return sizes;
}

// The kept bytes and the learnt text of output fed in chunks of these sizes, in turn.
std::pair<std::string, Tshard_text> cut(const Tcut& c, std::string_view output,
                                        const std::vector<size_t>& sizes) {
  Tcutter cutter(c);
  std::string kept;
  size_t at = 0;
  for (size_t i = 0; at < output.size(); ++i) {
    const size_t n = sizes[i % sizes.size()];
    kept.append(cutter.keep(output.substr(at, n)));
    at += n;
  }
  return {kept, cutter.finish()};
}

// A shard keeps its output from the cut on, after its file header and the part it drops.
void check_whole(const Tcut& c, std::string_view output, const std::string& kept,
                 const Tshard_text& text) {
  if (c.kind == Tcut::keep_all) {
    if (kept != output) fail("a whole listing not kept whole");
    return;
  }
  if (!text.cut_found) {
    if (!kept.empty()) fail("bytes kept before the cut was found");
    return;
  }
  if (text.file_header + text.dropped + kept != output) {
    fail("the file header, the dropped and the kept part are not the output");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view where = take_line(input);
  const std::string_view tail = take_line(input);
  const std::vector<size_t> sizes = chunk_sizes(take_line(input));
  const Tcut c = cut_of(where, tail);
  const auto [kept, text] = cut(c, input, {input.size() + 1});
  check_whole(c, input, kept, text);
  for (const std::vector<size_t>& chunks : {sizes, std::vector<size_t>{1}}) {
    const auto [chunked_kept, chunked_text] = cut(c, input, chunks);
    if (chunked_kept != kept) fail("chunks keep other bytes than one chunk");
    if (!(chunked_text == text)) fail("chunks learn another text than one chunk");
  }
  return 0;
}
