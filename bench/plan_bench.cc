// The plan of an object: the ELF read, its DWARF opened, the hazards found and the shards cut,
// each step timed (best of a few runs, in seconds). By default, two units of 20,000 sections of
// one empty function each (7 bytes, so that bfd's range table crowds), compiled with gcc -O0
// -ffunction-sections and joined with ld -r in a temporary directory; or the objects named.
//
//   build/release/bench/plan_bench [OBJECT...]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "io/line_table.h"
#include "io/object_dwarf.h"
#include "shard/elf.h"
#include "shard/hazards.h"
#include "shard/plan.h"

namespace {

constexpr int runs = 3;
constexpr int functions_per_unit = 20000;

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// The joined object of two generated units, or empty when it cannot be built here.
std::string joined_object(const std::string& dir) {
  for (const char* unit : {"p", "q"}) {
    std::ofstream c(dir + "/" + unit + ".c");
    for (int i = 0; i < functions_per_unit; ++i) {
      c << "void " << unit << i << "(void) { }\n";
    }
  }
  const std::string in = "cd '" + dir + "' && ";
  if (!run(in + "gcc -O0 -g -ffunction-sections -c p.c & gcc -O0 -g -ffunction-sections -c q.c;"
                " wait; test -f p.o && test -f q.o && ld -r p.o q.o -o pq.o")) {
    return {};
  }
  return dir + "/pq.o";
}

double best_seconds(const std::function<void()>& step) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    step();
    best = std::min(
        best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

void time_plan(const std::string& path) {
  const std::optional<Telf> elf = read_elf(path.c_str());
  if (!elf) {
    std::printf("%s: no ELF object\n", path.c_str());
    return;
  }
  size_t code = 0;
  for (const Telf_section& s : elf->sections) code += is_code(s) ? 1 : 0;
  std::unique_ptr<Tobject_dwarf> dwarf;
  Thazards hazards;
  std::vector<Tshard> shards;
  const double read = best_seconds([&] { read_elf(path.c_str()); });
  const double open = best_seconds([&] { dwarf = Tobject_dwarf::open(path); });
  // libdw keeps what it has read: each time a fresh handle, its opening taken off.
  const double find = best_seconds([&] {
                        dwarf = Tobject_dwarf::open(path);
                        hazards = find_hazards(*elf, dwarf.get());
                      }) -
                      open;
  const double cut = best_seconds([&] { shards = plan_shards(*elf, hazards, 8, 16 << 10); });
  // The line check's table, read afterwards from the plan's handle, as a run does.
  const double table = best_seconds([&] {
                         dwarf = Tobject_dwarf::open(path);
                         find_hazards(*elf, dwarf.get());
                         if (dwarf) Tline_table lines(*dwarf);
                       }) -
                       open - find;
  std::printf("%s: %zu code sections, %zu functions\n", path.c_str(), code, elf->functions.size());
  std::printf(
      "  read_elf %.3f s, dwarf open %.3f s, hazards %.3f s, plan %.3f s: %.3f s, %zu parts%s\n",
      read, open, find, cut, read + open + find + cut, shards.size(),
      hazards.modelled ? "" : " (not modelled)");
  std::printf("  then the line check's table from the same handle %.3f s\n", table);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> objects(argv + 1, argv + argc);
  std::string dir;
  if (objects.empty()) {
    char pattern[] = "/tmp/plan_bench.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return 1;
    dir = pattern;
    const std::string object = joined_object(dir);
    if (object.empty()) {
      std::fprintf(stderr, "plan_bench: cannot build the joined object (gcc, ld)\n");
      std::filesystem::remove_all(dir);
      return 1;
    }
    objects.push_back(object);
  }
  for (const std::string& o : objects) time_plan(o);
  if (!dir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
