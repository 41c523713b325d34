// Archive ties: every member's function ranges read with libdwfl, per compile unit, as bfd adds
// them, and swept for an address whose smallest range two functions share.
#include "shard/archive_ties.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "io/die_walk.h"
#include "io/fd.h"
#include "io/input_object.h"
#include "io/parallel.h"
#include "io/smallest_ranges.h"

namespace {

char* debuginfo_path = nullptr;

const Dwfl_Callbacks offline_callbacks = {dwfl_build_id_find_elf, dwfl_standard_find_debuginfo,
                                          dwfl_offline_section_address, &debuginfo_path};

struct Trange {
  uint64_t low, high;
};

// bfd's ranges of one function: a range that touches one already held extends the first such,
// any other goes in after the first range; empty ones are dropped.
void add_range(std::vector<Trange>& ranges, Trange r) {
  if (r.low == r.high) return;
  for (Trange& held : ranges) {
    if (r.low == held.high) {
      held.high = r.high;
      return;
    }
    if (r.high == held.low) {
      held.low = r.low;
      return;
    }
  }
  ranges.insert(ranges.begin() + (ranges.empty() ? 0 : 1), r);
}

// Whether some address of the unit has two functions whose smallest ranges holding it are the
// same length, and that length the smallest there.
bool has_tie(const std::vector<std::vector<Trange>>& functions) {
  std::vector<Towned_range> ranges;
  for (size_t f = 0; f < functions.size(); ++f) {
    for (const Trange& r : functions[f]) ranges.push_back({r.low, r.high, static_cast<int32_t>(f)});
  }
  Tsmallest_ranges sweep(ranges);
  while (sweep.next()) {
    if (sweep.rival() >= 0) return true;  // up to the next stop, some bytes on
  }
  return false;
}

bool is_function_tag(int tag) {
  return tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine || tag == DW_TAG_entry_point;
}

// One compile unit's functions and their ranges, and whether bfd reads them as libdw does.
struct Tunit_walk {
  bool x_forms_possible = false;  // DWARF 5 range lists of a producer that may use x-forms
  bool readable = true;
  std::vector<std::vector<Trange>> functions;

  // A form of range list that bfd 2.40 does not read, or misreads.
  bool ranges_unfollowed(Dwarf_Die* die) {
    Dwarf_Attribute attr;
    if (dwarf_attr(die, DW_AT_ranges, &attr) == nullptr) return false;
    return dwarf_whatform(&attr) == DW_FORM_rnglistx || x_forms_possible;
  }

  void note(Dwarf_Die* die) {
    if (ranges_unfollowed(die)) readable = false;
    if (!is_function_tag(dwarf_tag(die))) return;
    std::vector<Trange> ranges;
    Dwarf_Addr base = 0, low = 0, high = 0;
    ptrdiff_t at = 0;
    while ((at = dwarf_ranges(die, at, &base, &low, &high)) > 0) {
      if (low > high) readable = false;
      add_range(ranges, {low, high});
    }
    if (at < 0) readable = false;
    if (!ranges.empty()) functions.push_back(std::move(ranges));
  }
};

// gcc writes DWARF 5 range lists with offset pairs and base addresses, which bfd 2.40 reads; other
// producers (clang) use entries of address indexes, which make it give up the unit.
bool may_use_x_forms(Dwarf_Die* cu, Dwarf_Half version) {
  if (version < 5) return false;
  Dwarf_Attribute attr;
  const char* producer = dwarf_formstring(dwarf_attr(cu, DW_AT_producer, &attr));
  return producer == nullptr || std::strncmp(producer, "GNU ", 4) != 0;
}

// What the walk of one DWARF's units found.
struct Tunits_read {
  bool all_untied = true;  // every unit read as bfd reads it, and none with a tie
  bool tie = false;        // a unit read as bfd reads it has a tie
};

// Walks the units in order, up to the first tie. Where only all_untied is wanted, it ends at
// the first unit not read as bfd reads it as well; with want_tie such a unit tells nothing and
// the walk goes on. A unit that cannot be read at all ends it, and so does another member's
// answer, settled meanwhile.
Tunits_read read_units(Dwarf* dwarf, bool want_tie, const std::atomic<bool>& settled) {
  Tunits_read found;
  Dwarf_Off offset = 0, next = 0;
  size_t header_size = 0;
  Dwarf_Half version = 0;
  int status = 0;
  while ((status = dwarf_next_unit(dwarf, offset, &next, &header_size, &version, nullptr, nullptr,
                                   nullptr, nullptr, nullptr)) == 0) {
    Dwarf_Die cu;
    if (dwarf_offdie(dwarf, offset + header_size, &cu) == nullptr) {
      found.all_untied = false;
      return found;
    }
    Tunit_walk unit;
    unit.x_forms_possible = may_use_x_forms(&cu, version);
    unit.note(&cu);
    const Twalk_end end =
        walk_unit(dwarf, cu, next, {}, [&unit](Dwarf_Die& die) { unit.note(&die); });
    const bool as_bfd = end == Twalk_end::complete && unit.readable;
    found.tie = as_bfd && has_tie(unit.functions);
    if (!as_bfd || found.tie) found.all_untied = false;
    if (found.tie || (!as_bfd && !want_tie)) return found;
    if (settled.load(std::memory_order_relaxed)) {  // another member told the answer already
      found.all_untied = false;
      return found;
    }
    offset = next;
  }
  if (status < 0) found.all_untied = false;  // a unit that failed to read, not the end
  return found;
}

bool has_debug_info(Elf* elf) {
  size_t names = 0;
  if (elf == nullptr || elf_getshdrstrndx(elf, &names) != 0) return true;  // cannot tell: say so
  for (Elf_Scn* scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) return true;
    const char* name = elf_strptr(elf, names, shdr.sh_name);
    if (name != nullptr &&
        (std::strcmp(name, ".debug_info") == 0 || std::strcmp(name, ".zdebug_info") == 0)) {
      return true;
    }
  }
  return false;
}

// What one member's DWARF tells.
struct Tmember_read {
  bool reported = false;  // libdwfl took it as a module
  bool alike = false;     // it names alike wherever it is listed
  bool tie = false;       // looked for only where wanted
};

// One member, its bytes an ELF object of their own, which libdwfl relocates in place as bfd
// relocates them.
Tmember_read read_member(std::vector<char>& image, const std::string& archive, bool want_tie,
                         const std::atomic<bool>& settled) {
  Tmember_read found;
  Dwfl* dwfl = dwfl_begin(&offline_callbacks);
  if (dwfl == nullptr) return found;
  Dwfl_Module* module =
      dwfl_report_offline_memory(dwfl, "", archive.c_str(), image.data(), image.size());
  found.reported = module != nullptr && dwfl_report_end(dwfl, nullptr, nullptr) == 0;
  Dwarf_Addr bias = 0;
  Dwarf* dwarf = found.reported ? dwfl_module_getdwarf(module, &bias) : nullptr;
  if (dwarf != nullptr) {
    const Tunits_read units = read_units(dwarf, want_tie, settled);
    found.alike = units.all_untied;
    found.tie = want_tie && units.tie;
  } else if (found.reported) {
    found.alike = !has_debug_info(dwfl_module_getelf(module, &bias));  // no DWARF: symbols name
  }
  dwfl_end(dwfl);
  return found;
}

// The members' indexes, the smallest first: where most members tie, as C++ members do, the
// first tie is told soonest, and the larger members then need not be read.
std::vector<size_t> smallest_first(const std::vector<Tarchive_member>& members) {
  std::vector<size_t> order(members.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return members[a].size < members[b].size; });
  return order;
}

// The members of the archive open at fd, each read by itself on one of up to `threads` threads,
// until the answer is settled: by a tie, or by a member that names otherwise where no tie is
// looked for; the members not yet read then cannot change it. nullopt when a member's bytes
// cannot be read.
std::optional<std::vector<Tmember_read>> read_members(int fd, const std::string& archive,
                                                      const std::vector<Tarchive_member>& layout,
                                                      size_t ties_from, unsigned threads) {
  const size_t members = layout.size();
  const std::vector<size_t> order = smallest_first(layout);
  std::vector<Tmember_read> found(members);
  std::vector<std::exception_ptr> failures(members);
  std::atomic<bool> unreadable{false};
  std::atomic<bool> settled{false};
  const auto read_one = [&](size_t task) {
    if (settled.load(std::memory_order_relaxed)) return;
    const size_t i = order[task];
    try {
      // Read, not mapped: an archive rewritten meanwhile must not raise SIGBUS.
      std::vector<char> image;
      if (!read_file_range(fd, layout[i].offset, layout[i].size, image)) {
        unreadable = true;
        settled = true;
        return;
      }
      found[i] = read_member(image, archive, i >= ties_from, settled);
      if (found[i].tie || (!found[i].alike && ties_from >= members)) settled = true;
    } catch (...) {
      failures[i] = std::current_exception();  // out of memory, raised once all are joined
      settled = true;
    }
  };
  // The smallest alone first: where members tie, as C++ members mostly do, it tells at once
  // (0.3 ms of srcmix's own io library, against 1.4 ms with eight members begun together).
  if (members > 0) read_one(0);
  if (members > 1 && !settled) {
    for_each_task(members - 1, threads, [&](size_t task) { read_one(task + 1); });
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  if (unreadable) return std::nullopt;
  return found;
}

Tarchive_ties combine(const std::vector<Tmember_read>& members) {
  Tarchive_ties ties;
  ties.alike_anywhere = true;
  for (const Tmember_read& m : members) {
    ties.alike_anywhere = ties.alike_anywhere && m.reported && m.alike;
    ties.tie_from = ties.tie_from || m.tie;
  }
  return ties;
}

}  // namespace

bool members_name_alike_anywhere(const std::string& archive, size_t members, unsigned threads) {
  const Tfd fd(::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return false;
  const std::optional<std::vector<Tarchive_member>> layout = read_archive(fd.get());
  return layout && layout->size() == members &&
         members_name_alike_anywhere(fd.get(), archive, *layout, threads);
}

bool members_name_alike_anywhere(int fd, const std::string& archive,
                                 const std::vector<Tarchive_member>& members, unsigned threads) {
  return read_archive_ties(fd, archive, members, members.size(), threads).alike_anywhere;
}

Tarchive_ties read_archive_ties(int fd, const std::string& archive,
                                const std::vector<Tarchive_member>& members, size_t ties_from,
                                unsigned threads) {
  const std::optional<std::vector<Tmember_read>> found =
      read_members(fd, archive, members, ties_from, threads);
  return found ? combine(*found) : Tarchive_ties{};
}
