// Fuzz target: any bytes through the ELF reader, in memory and from a file read by ranges; what
// it accepts must keep the invariants the splitter relies on, and its plan must tile the code.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "fuzz/plan_check.h"
#include "shard/elf.h"
#include "shard/hazards.h"
#include "shard/plan.h"

namespace {

const std::string& work_file() {
  static const std::string path = work_dir() + "/object";
  return path;
}

void write_work_file(std::string_view bytes) { write_bytes(work_file(), bytes); }

// Memory stays within a small multiple of the input: every count was checked against its size.
void check_sizes(const Telf& elf, size_t size) {
  uint64_t names = 0;
  for (const Telf_section& s : elf.sections) names += s.name.size();
  if (names > 2 * uint64_t{size}) fail("section names longer than twice the file");
  if (elf.sections.size() * 40 > size) fail("more sections than headers fit in the file");
  if (elf.functions.size() * 16 > size) fail("more functions than symbols fit in the file");
}

void check_order(const Telf& elf) {
  for (size_t i = 0; i < elf.sections.size(); ++i) {
    if (elf.sections[i].index != i + 1) fail("sections out of header order");
  }
  const Telf_symbol* last = nullptr;
  for (const Telf_symbol& f : elf.functions) {
    if (f.section == 0 || f.section > elf.sections.size()) fail("function outside the sections");
    if (elf.relocatable && f.address < elf.sections[f.section - 1].address) {
      fail("relocatable function below its section's address");
    }
    if (last != nullptr &&
        (last->section > f.section || (last->section == f.section && last->address >= f.address))) {
      fail("functions not sorted by (section, address) or not one per place");
    }
    last = &f;
  }
}

// With the symbols' hazards, as a plan without DWARF meets them.
void check_plans(const Telf& elf) {
  const Thazards hazards = find_hazards(elf, nullptr);
  for (unsigned jobs : {2u, 3u, 8u}) check_tiling(elf, plan_shards(elf, hazards, jobs, 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::optional<Telf> elf = read_elf_bytes(bytes);
  write_work_file(bytes);
  if (read_elf(work_file().c_str()) != elf) fail("the file read by ranges differs from memory");
  if (!elf) return 0;
  check_sizes(*elf, size);
  check_order(*elf);
  check_plans(*elf);
  return 0;
}
