// Checks of a plan: what objdump shows of each section in a shard, split at the shard's cut.
#include "fuzz/plan_check.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_util.h"

namespace {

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

}  // namespace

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
