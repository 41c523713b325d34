// Archive ties: every member's function ranges read with libdwfl, per compile unit, as bfd adds
// them, and swept for an address whose smallest range two functions share.
#include "shard/archive_ties.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>

#include <cstring>
#include <optional>
#include <vector>

#include "io/die_walk.h"
#include "io/fd.h"
#include "io/input_object.h"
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
// the walk goes on. A unit that cannot be read at all ends it.
Tunits_read read_units(Dwarf* dwarf, bool want_tie) {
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

struct Tmodules {
  size_t seen = 0;
  bool alike = true;
  // Read on past the first member that names otherwise, for a tie from member `ties_from` on.
  std::optional<size_t> ties_from;
  bool tie_found = false;
};

int check_module(Dwfl_Module* module, void**, const char*, Dwarf_Addr, void* arg) {
  Tmodules& m = *static_cast<Tmodules*>(arg);
  const size_t index = m.seen++;
  const bool want_tie = m.ties_from && index >= *m.ties_from;
  Dwarf_Addr bias = 0;
  Dwarf* dwarf = dwfl_module_getdwarf(module, &bias);
  if (dwarf != nullptr && (m.alike || want_tie)) {
    const Tunits_read found = read_units(dwarf, want_tie);
    m.alike = m.alike && found.all_untied;
    m.tie_found = want_tie && found.tie;
  } else if (dwarf == nullptr && m.alike) {
    GElf_Addr elf_bias = 0;
    m.alike = !has_debug_info(dwfl_module_getelf(module, &elf_bias));  // no DWARF: symbols name
  }
  const bool done = m.ties_from ? m.tie_found : !m.alike;
  return done ? DWARF_CB_ABORT : DWARF_CB_OK;
}

// The members' modules of the archive open at fd, each checked in the archive's order.
bool check_members(int fd, const std::string& archive, Tmodules& m) {
  // Read, not mapped: an archive rewritten meanwhile must not raise SIGBUS.
  std::vector<char> bytes;
  if (!read_whole_file(fd, bytes)) return false;
  Dwfl* dwfl = dwfl_begin(&offline_callbacks);
  if (dwfl == nullptr) return false;
  // libdwfl reports each member as a module, its DWARF relocated as bfd relocates it.
  const bool reported = dwfl_report_offline_memory(dwfl, "", archive.c_str(), bytes.data(),
                                                   bytes.size()) != nullptr &&
                        dwfl_report_end(dwfl, nullptr, nullptr) == 0;
  if (reported) dwfl_getmodules(dwfl, check_module, &m, 0);
  dwfl_end(dwfl);
  return reported;
}

}  // namespace

bool members_name_alike_anywhere(const std::string& archive, size_t members) {
  const Tfd fd(::open(archive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  return fd && members_name_alike_anywhere(fd.get(), archive, members);
}

bool members_name_alike_anywhere(int fd, const std::string& archive, size_t members) {
  Tmodules m;
  return check_members(fd, archive, m) && m.alike && m.seen == members;
}

Tarchive_ties read_archive_ties(int fd, const std::string& archive, size_t members,
                                size_t ties_from) {
  Tmodules m;
  m.ties_from = ties_from;
  Tarchive_ties ties;
  if (!check_members(fd, archive, m)) return ties;
  ties.tie_from = m.tie_found;
  // Read to the end, or stopped at a tie after the first member that names otherwise.
  ties.alike_anywhere = m.alike && m.seen == members;
  return ties;
}
