// Fuzz target: arbitrary listing lines fed through the line engine for a small fixed object
// (the bundled example, compiled once with -g). Each line must come out as it went in, after
// whatever the engine puts before it, and nothing may crash or hang.
//
// Input: a first byte whose low bits choose -C (1) and --inlines (2), then the listing.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "lines/engine.h"

namespace {

const std::string& object_path() {
  static const std::string* const path = [] {
    auto* p = new std::string(work_dir() + "/demo.o");
    const std::string command = "cc -g -O2 -c '" SRCMIX_EXAMPLE_C "' -o '" + *p + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) fail("cannot compile the example object");
    return p;
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Tengine_options options;
  options.demangle = (data[0] & 1) != 0;
  options.inlines = (data[0] & 2) != 0;
  options.threads = 1;
  std::string why;
  std::unique_ptr<Tline_engine> engine = Tline_engine::open(object_path(), options, why);
  if (!engine) fail("the engine refuses its own example: " + why);
  std::string_view listing(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string out;
  while (!listing.empty()) {
    const size_t end = listing.find('\n');
    const std::string_view line = listing.substr(0, end);
    out.clear();
    engine->add_line(line, out);
    const std::string tail = std::string(line) + "\n";
    if (out.size() < tail.size() || out.compare(out.size() - tail.size(), tail.size(), tail) != 0) {
      fail("a listing line does not come out last as it went in");
    }
    if (end == std::string_view::npos) break;
    listing.remove_prefix(end + 1);
  }
  return 0;
}
