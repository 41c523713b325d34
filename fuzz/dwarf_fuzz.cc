// Fuzz target: mutations of small relocatable joins (two C units with -g joined with ld -r), most
// of whose bytes are DWARF, through libdw, the hazards, the plan and the line table: nothing may
// crash or hang, a plan is one run or a tiling of the code, and one whose DWARF the hazards do
// not model is one run.
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "fuzz/plan_check.h"
#include "io/line_table.h"
#include "io/object_dwarf.h"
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
  } catch (const std::bad_alloc&) {
    // libdw out of memory: srcmix's way out, which the target has not to test.
  }
  return 0;
}
