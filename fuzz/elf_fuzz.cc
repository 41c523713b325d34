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

// Bytes [from, to) of a section in a shard's listing.
struct Trange {
  const Telf_section* section;
  uint64_t from, to;
};

// The code section of that name: the plan names each code section by a name of its own.
const Telf_section& code_section(const Telf& elf, const std::string& name) {
  for (const Telf_section& s : elf.sections) {
    if (is_code(s) && s.name == name) return s;
  }
  fail("a part names " + name + ", which is no code section");
}

// What objdump shows of s in the shard: its addresses between --start-address and
// --stop-address.
Trange shown(const Telf_section& s, const Tshard& shard) {
  return {&s, std::max(s.address, shard.start.value_or(0)),
          std::min(s.address + s.size, shard.stop.value_or(UINT64_MAX))};
}

// The shard's listing split where its cutter would find the cut: its warm-up and its own part.
void split_at_cut(const Telf& elf, const Tshard& shard, std::vector<Trange>& warm,
                  std::vector<Trange>& own) {
  bool cut = shard.cut.kind == Tcut::keep_all;
  for (const std::string& name : shard.sections) {
    const Trange r = shown(code_section(elf, name), shard);
    const uint64_t at = shard.cut.address;
    if (!cut && shard.cut.kind == Tcut::at_block && r.from <= at && at < r.to) {
      warm.push_back({r.section, r.from, at});
      own.push_back({r.section, at, r.to});
      cut = true;
      continue;
    }
    cut = cut || (shard.cut.kind == Tcut::at_section && name == shard.cut.section);
    (cut ? own : warm).push_back(r);
  }
  if (!cut) fail("a part's cut is in none of its sections");
}

// A shard's own ranges must hold code, and its warm-up must be shown whole: cut short by its
// range, objdump's line state at the seam would not be the single run's.
void check_shard(const Tshard& shard, const std::vector<Trange>& warm,
                 const std::vector<Trange>& own) {
  if (shard.start && shard.stop && *shard.start >= *shard.stop) fail("a range stops at its start");
  uint64_t bytes = 0;
  for (const Trange& r : own) {
    if (r.from >= r.to) fail("an own range that is empty or stops below its start");
    bytes += r.to - r.from;
  }
  if (bytes != shard.bytes) fail("a part's byte count is not its own range's");
  for (const Trange& r : warm) {
    const Telf_section& s = *r.section;
    const bool whole_section = r.from == s.address && r.to == s.address + s.size;
    if (shard.cut.kind == Tcut::at_block && r.section == own.front().section) {
      if (r.from >= r.to) fail("a warm-up block that is empty");
    } else if (shard.cut.prefix && &r == &warm.front()) {
      // A prefix: the first code section from its start up to the part's stop, which must
      // show the part's own sections whole.
      if (r.from != s.address || !shard.stop) fail("a prefix that is no start of a section");
      for (const Trange& o : own) {
        if (o.to != o.section->address + o.section->size) fail("a prefix's stop cuts its part");
      }
    } else if (!whole_section) {
      fail("a warm-up section cut short by its part's range");
    }
  }
}

// The plan's shards tile the code: every code byte in exactly one shard's own part, the parts
// in file order. Judges the list of shards alone, however it was made, so that it follows
// changes to the plan's interface.
void check_tiling(const Telf& elf, const std::vector<Tshard>& shards) {
  std::vector<Trange> code;
  for (const Telf_section& s : elf.sections) {
    if (is_code(s)) code.push_back({&s, s.address, s.address + s.size});
  }
  size_t next = 0;  // the code section that the next own range must go on with, from `at`
  uint64_t at = code.empty() ? 0 : code[0].from;
  for (const Tshard& shard : shards) {
    std::vector<Trange> warm, own;
    split_at_cut(elf, shard, warm, own);
    check_shard(shard, warm, own);
    for (const Trange& r : own) {
      if (next == code.size() || r.section != code[next].section || r.from != at) {
        fail("own parts that leave a gap, overlap or are out of file order");
      }
      at = r.to;
      if (at == code[next].to && ++next < code.size()) at = code[next].from;
    }
  }
  if (!shards.empty() && next != code.size()) fail("code after the last part");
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
