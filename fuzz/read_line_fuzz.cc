// Fuzz target: read_line, read_line_text and read_line_start against a plain model, across
// buffer refills.
//
// Input: the first byte picks the input buffer size (1 to 64 bytes, or the default), the
// second the line limit (0 to 255, or 2048); the rest is the stream.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "io/input.h"
#include "io/line_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t buffer_size = data[0] < 192 ? data[0] % 64 + 1 : Tinput::default_buffer;
  const unsigned limit = data[1] < 240 ? data[1] : line_limit;
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);

  // The model: lines split at line feeds, CRs dropped, the first limit characters kept.
  std::vector<std::string> model(1);
  std::vector<size_t> ends;  // offset after each line's line feed
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      model.emplace_back();
      ends.push_back(i + 1);
    } else if (bytes[i] != '\r' && model.back().size() < limit) {
      model.back() += bytes[i];
    }
  }
  ends.push_back(bytes.size());

  auto copied = input_over(bytes, buffer_size);
  auto viewed = input_over(bytes, buffer_size);
  auto started = input_over(bytes, buffer_size);
  std::vector<char> buf(limit + 1);
  std::vector<char> view_buf(limit + 1);
  std::vector<char> start_buf(limit + 1);
  for (size_t i = 0; i < model.size(); ++i) {
    if (stream_ended(copied.get()) || stream_ended(viewed.get())) fail("ended early");
    started->seek(i == 0 ? 0 : static_cast<off_t>(ends[i - 1]));
    if (read_line_start(start_buf.data(), limit, started.get()) != text_of(model[i])) {
      fail("read_line_start text");
    }
    read_line(buf.data(), limit, copied.get());
    const std::string_view v = read_line_text(view_buf.data(), limit, viewed.get());
    if (std::string(buf.data()) != std::string(text_of(model[i]))) fail("read_line text");
    if (v != text_of(model[i])) fail("read_line_text text");
    if (copied->tell() != static_cast<off_t>(ends[i])) fail("position after the line");
    if (viewed->tell() != copied->tell()) fail("view position");
    const bool last = i + 1 == model.size();
    if (copied->eof() != last || viewed->eof() != last) fail("end-of-file indicator");
  }
  // The finder of line ends agrees with a byte loop: from each of the first 32 bytes (every
  // alignment) and from just after each special byte.
  for (size_t from = 0; from < bytes.size(); ++from) {
    const bool after_special =
        from > 0 && (bytes[from - 1] == '\n' || bytes[from - 1] == '\r' || bytes[from - 1] == '\0');
    if (from >= 32 && !after_special) continue;
    const size_t found = first_line_special(bytes.data() + from, bytes.size() - from);
    size_t expected = from;
    while (expected < bytes.size() && bytes[expected] != '\n' && bytes[expected] != '\r' &&
           bytes[expected] != '\0') {
      ++expected;
    }
    if (found != expected - from) fail("first_line_special");
  }
  // Skipping from a seek lands where reading did.
  if (!copied->seek(0)) fail("seek");
  for (size_t i = 0; i + 1 < model.size(); ++i) {
    read_line(nullptr, 0, copied.get());
    if (copied->tell() != static_cast<off_t>(ends[i])) fail("position after a skip");
  }
  return 0;
}
