// Fuzz target: mutations of small relocatable joins (two C units with -g joined with ld -r), most
// of whose bytes are DWARF, through libdw, the hazards, the plan, the line table and the line
// engine: nothing may crash or hang, a plan is one run or a tiling of the code, one whose DWARF
// the hazards do not model is one run, and the engine refuses with a reason or adds its lines
// to an -dr-like listing of the code, each listing line coming out last as it went in.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "fuzz/plan_check.h"
#include "io/line_table.h"
#include "io/object_dwarf.h"
#include "lines/engine.h"
#include "shard/elf.h"
#include "shard/hazards.h"
#include "shard/plan.h"

namespace {

const std::string& work_file() {
  static const std::string path = work_dir() + "/object.o";
  return path;
}

// Every row in its section, by offset.
void check_line_table(const Tobject_dwarf& dwarf) {
  const Tline_table table(dwarf);
  for (const Tdwarf_section& s : dwarf.sections()) {
    const Tline_table::Tsection* rows = table.section(s.name);
    if (rows == nullptr) continue;
    uint32_t last = 0;
    for (const Tline_table::Trow& r : rows->rows) {
      if (r.offset > rows->size) fail("a line table row past its section's end");
      if (r.offset < last) fail("line table rows out of order");
      last = r.offset;
    }
  }
}

void check_plans(const Telf& elf, const Thazards& hazards) {
  for (unsigned jobs : {2u, 4u}) {
    const std::vector<Tshard> shards = plan_shards(elf, hazards, jobs, 1);
    if (!hazards.modelled && !shards.empty()) fail("a plan for DWARF the hazards do not model");
    check_tiling(elf, shards);
  }
}

// Instruction lines every few bytes of each code section, under the headings objdump prints,
// as many as a listing of a small object has.
std::vector<std::string> listing_of(const Telf& elf) {
  std::vector<std::string> lines{"", "object.o:     file format elf64-x86-64", ""};
  constexpr uint64_t shf_execinstr = 4;
  size_t budget = 4000;
  for (const Telf_section& s : elf.sections) {
    if ((s.flags & shf_execinstr) == 0 || s.size == 0) continue;
    lines.push_back("Disassembly of section " + s.name + ":");
    char text[64];
    for (uint64_t at = 0; at < s.size && budget > 0; at += 1 + at % 5, --budget) {
      std::snprintf(text, sizeof text, "%8llx:\t90                   \tnop",
                    static_cast<unsigned long long>(s.address + at));
      lines.emplace_back(text);
    }
  }
  return lines;
}

void check_engine(const Telf& elf, bool inlines) {
  Tengine_options options;
  options.demangle = options.inlines = inlines;
  options.threads = 1;
  std::string why;
  const std::unique_ptr<Tline_engine> engine = Tline_engine::open(work_file(), options, why);
  if (!engine) {
    if (why.empty() || why.find('\n') != std::string::npos) fail("a refusal without its reason");
    return;
  }
  std::string out;
  for (const std::string& line : listing_of(elf)) {
    out.clear();
    engine->add_line(line, out);
    if (out.size() <= line.size() ||
        out.compare(out.size() - line.size() - 1, line.size(), line) != 0)
      fail("a listing line does not come out last as it went in");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<Telf> elf = read_elf_bytes(bytes);
  if (!elf) return 0;
  write_bytes(work_file(), bytes);
  try {
    const std::unique_ptr<Tobject_dwarf> dwarf = Tobject_dwarf::open(work_file());
    check_plans(*elf, find_hazards(*elf, dwarf.get()));
    if (dwarf) check_line_table(*dwarf);
    check_engine(*elf, size % 2 == 1);
  } catch (const std::bad_alloc&) {
    // libdw out of memory: srcmix's way out, which the target has not to test.
  }
  return 0;
}
