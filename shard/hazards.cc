// Hazards: the spans of spanning symbols and of functions without linkage names, and the
// crowded places of bfd's range table, read from the symbols and the DWARF.
#include "shard/hazards.h"

#include <dwarf.h>
#include <elf.h>
#include <elfutils/libdw.h>

#include <algorithm>
#include <bit>
#include <map>
#include <optional>

#include "io/die_walk.h"
#include "io/dwarf_language.h"
#include "io/line_program.h"
#include "io/object_dwarf.h"

namespace {

// bfd gives a 256-byte bucket of its range table children of one byte once it holds more than
// 16 ranges; from then on a range that reaches past the bucket misses its last byte.
constexpr unsigned bucket_bits = 8;
constexpr int most_ranges_per_bucket = 16;

// Where each code section stands in objdump's order, and where bfd places it. bfd lays a
// relocatable object's sections out one after another from 0, each at its alignment, as it
// reads their DWARF: its range table's buckets fall by those addresses.
class Tcode_order {
 public:
  explicit Tcode_order(const Telf& elf) : relocatable_(elf.relocatable) {
    uint64_t next = 0;
    for (const Telf_section& s : elf.sections) {
      if ((s.flags & SHF_ALLOC) != 0 && relocatable_) {
        // An alignment or a layout beyond 2^48 is no object a linker made; its buckets are not
        // followed.
        if (s.alignment > most_place || s.size > most_place || next > most_place) {
          laid_out_ = false;
          continue;
        }
        const uint64_t align = std::bit_ceil(std::max<uint64_t>(s.alignment, 1));
        next = (next + align - 1) / align * align;
        placed_[s.index] = next;
        next += s.size;
      }
      if (!is_code(s)) continue;
      rank_[s.index] = static_cast<uint32_t>(code_.size());
      code_.push_back(&s);
    }
    index_spans();
  }
  // False when the sections could not be laid out as bfd does.
  bool laid_out() const { return laid_out_; }
  std::optional<uint32_t> rank_of(uint32_t section) const {
    const auto it = rank_.find(section);
    if (it == rank_.end()) return std::nullopt;
    return it->second;
  }
  const Telf_section& section(uint32_t rank) const { return *code_[rank]; }
  // The position of a DWARF address; nullopt outside the code.
  std::optional<Tposition> position(const Tobject_dwarf& dwarf, uint64_t address) const {
    const std::optional<Tsection_offset> place = dwarf.place_of(address);
    if (!place) return std::nullopt;
    const std::optional<uint32_t> rank = rank_of(place->section);
    if (!rank) return std::nullopt;
    return Tposition{*rank, section(*rank).address + place->offset};
  }
  // The address bfd looks a DWARF address up by; nullopt outside the sections.
  std::optional<uint64_t> bfd_address(const Tobject_dwarf& dwarf, uint64_t address) const {
    if (!relocatable_) return address;
    const std::optional<Tsection_offset> place = dwarf.place_of(address);
    if (!place) return std::nullopt;
    const auto it = placed_.find(place->section);
    if (it == placed_.end()) return std::nullopt;
    return it->second + place->offset;
  }
  // The code positions of bfd's addresses from low up to high, one stretch a section.
  std::vector<Tstretch> code_between(uint64_t low, uint64_t high) const {
    std::vector<Tstretch> stretches;
    // The first span that may reach past low; spans from there on start in order.
    auto i = static_cast<size_t>(std::upper_bound(end_before_.begin(), end_before_.end(), low) -
                                 end_before_.begin());
    for (; i < spans_.size() && spans_[i].base < high; ++i) {
      const Tspan& span = spans_[i];
      const uint64_t from = std::max(low, span.base), to = std::min(high, span.end);
      if (from >= to) continue;
      const uint64_t address = code_[span.rank]->address;
      stretches.push_back(
          {{span.rank, address + (from - span.base)}, {span.rank, address + (to - span.base) - 1}});
    }
    return stretches;
  }

 private:
  static constexpr uint64_t most_place = uint64_t{1} << 48;

  // Where bfd looks each code section up: the spans by their start, and the highest end of the
  // spans up to each.
  struct Tspan {
    uint64_t base, end;
    uint32_t rank;
  };
  void index_spans() {
    for (uint32_t r = 0; r < code_.size(); ++r) {
      const Telf_section& s = *code_[r];
      const auto placed = placed_.find(s.index);
      // Code that takes no memory is nowhere in bfd's table.
      if (relocatable_ && placed == placed_.end()) continue;
      const uint64_t base = relocatable_ ? placed->second : s.address;
      spans_.push_back({base, base + s.size, r});
    }
    std::sort(spans_.begin(), spans_.end(),
              [](const Tspan& a, const Tspan& b) { return a.base < b.base; });
    uint64_t highest = 0;
    for (const Tspan& span : spans_) end_before_.push_back(highest = std::max(highest, span.end));
  }

  bool relocatable_;
  bool laid_out_ = true;
  std::vector<const Telf_section*> code_;
  std::map<uint32_t, uint32_t> rank_;
  std::map<uint32_t, uint64_t> placed_;  // section -> bfd's address, for a relocatable object
  std::vector<Tspan> spans_;
  std::vector<uint64_t> end_before_;
};

struct Trange {
  uint64_t low, high;
};

// The address ranges of a DIE; nullopt when libdw cannot read them, or one ends below its start
// (bfd would keep such a range, this model does not).
std::optional<std::vector<Trange>> ranges_of(Dwarf_Die* die) {
  std::vector<Trange> ranges;
  Dwarf_Addr base = 0, low = 0, high = 0;
  ptrdiff_t at = 0;
  while ((at = dwarf_ranges(die, at, &base, &low, &high)) > 0) {
    if (low > high) return std::nullopt;
    if (low < high) ranges.push_back({low, high});
  }
  if (at < 0) return std::nullopt;
  return ranges;
}

bool has_string(Dwarf_Die* die, unsigned name) {
  Dwarf_Attribute attr;
  return dwarf_attr(die, name, &attr) != nullptr && dwarf_formstring(&attr) != nullptr;
}

bool has_linkage_name(Dwarf_Die* die) {
  return has_string(die, DW_AT_linkage_name) || has_string(die, DW_AT_MIPS_linkage_name);
}

// What bfd learns of a name by following a DIE's DW_AT_abstract_origin or DW_AT_specification: the
// target's own name and linkage name, then the chain of its DW_AT_specification (never its origin).
void follow_target(Dwarf_Die target, bool& named, bool& linkage) {
  for (int depth = 0; depth < 100; ++depth) {  // bfd stops there too
    if (has_string(&target, DW_AT_name)) named = true;
    if (has_linkage_name(&target)) linkage = true;
    Dwarf_Attribute attr;
    if (dwarf_attr(&target, DW_AT_specification, &attr) == nullptr ||
        dwarf_formref_die(&attr, &target) == nullptr) {
      return;
    }
  }
}

// Whether bfd takes the function's name as final at once. Otherwise it asks the symbols at the
// first lookup, and what it keeps depends on where that lookup was.
bool takes_name_as_final(Dwarf_Die* die, bool unmangled) {
  bool named = has_string(die, DW_AT_name);
  bool linkage = has_linkage_name(die);
  for (unsigned link : {DW_AT_abstract_origin, DW_AT_specification}) {
    Dwarf_Attribute attr;
    Dwarf_Die target;
    if (dwarf_attr(die, link, &attr) != nullptr && dwarf_formref_die(&attr, &target) != nullptr) {
      follow_target(target, named, linkage);
    }
  }
  return linkage || (unmangled && named);
}

bool is_function_tag(int tag) {
  return tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine || tag == DW_TAG_entry_point;
}

struct Tunit {
  std::vector<Trange> ranges;
  bool has_lines = false;
};

std::vector<Trange> merged(std::vector<Trange> ranges) {
  std::sort(ranges.begin(), ranges.end(),
            [](const Trange& a, const Trange& b) { return a.low < b.low; });
  std::vector<Trange> out;
  for (const Trange& r : ranges) {
    if (!out.empty() && r.low <= out.back().high) {
      out.back().high = std::max(out.back().high, r.high);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

// The merged range that holds at, or nullptr.
const Trange* range_at(const std::vector<Trange>& ranges, uint64_t at) {
  const auto after = std::upper_bound(ranges.begin(), ranges.end(), at,
                                      [](uint64_t a, const Trange& r) { return a < r.low; });
  return after != ranges.begin() && at < (after - 1)->high ? &*(after - 1) : nullptr;
}

bool covered(const std::vector<Trange>& ranges, uint64_t at) {
  return range_at(ranges, at) != nullptr;
}

// Whether [low, high) lies inside one of the merged ranges.
bool within(const std::vector<Trange>& ranges, uint64_t low, uint64_t high) {
  const Trange* r = range_at(ranges, low);
  return r != nullptr && high <= r->high;
}

// Whether a range ends in the section it starts in. One that starts in none is code a link
// dropped, and counts for nothing.
bool keeps_to_its_section(const Tobject_dwarf& dwarf, const Trange& r) {
  const std::optional<Tsection_offset> first = dwarf.place_of(r.low);
  if (!first) return true;
  const std::optional<Tsection_offset> last = dwarf.place_of(r.high - 1);
  return last && last->section == first->section;
}

// Reads the units as bfd comes to know them, and the functions whose names wait for their first
// lookup. bfd adds a unit's functions and line sequences to the places the unit answers for only
// when a lookup first reads them, so a unit whose functions or lines reach outside its own ranges
// answers differently as parts read it at different times; so does a unit that bfd cannot read
// whole (a list of entries not closed, an abbreviation it does not know). Such a unit, and any
// that libdw reads with an error or past the walk's bounds, leaves nothing but one run sure.
struct Tunit_reader {
  const Tobject_dwarf& dwarf;
  const Tcode_order& order;
  std::vector<Tstretch>& no_start;
  bool unmangled = false;
  std::string_view line_section;  // .debug_line's bytes
  std::vector<Trange> own;        // the unit's ranges, merged
  bool as_bfd_reads = true;

  // The first and last code position of a function whose name waits for its first lookup.
  void note_function(const std::vector<Trange>& ranges) {
    std::optional<Tposition> first, last;
    for (const Trange& r : ranges) {
      for (uint64_t at : {r.low, r.high - 1}) {
        const std::optional<Tposition> p = order.position(dwarf, at);
        if (!p) continue;
        if (!first || *p < *first) first = p;
        if (!last || *last < *p) last = p;
      }
    }
    if (first && *first < *last) no_start.push_back({*first, *last});
  }

  void visit(Dwarf_Die& die) {
    if (!as_bfd_reads || !is_function_tag(dwarf_tag(&die))) return;
    const std::optional<std::vector<Trange>> ranges = ranges_of(&die);
    if (!ranges) {
      as_bfd_reads = false;
      return;
    }
    for (const Trange& r : *ranges) {
      if (!within(own, r.low, r.high)) as_bfd_reads = false;
    }
    if (!takes_name_as_final(&die, unmangled)) note_function(*ranges);
  }

  // Each row of the unit's line table lies inside the unit's ranges or at the end of one: bfd
  // adds each sequence's span to them. (libdw gives the rows of all sequences by address, and
  // not every sequence's end, so the spans themselves cannot be told.)
  bool lines_within(Dwarf_Die& cu) const {
    Dwarf_Lines* lines = nullptr;
    size_t n = 0;
    if (dwarf_getsrclines(&cu, &lines, &n) != 0) return false;
    for (size_t i = 0; i < n; ++i) {
      Dwarf_Line* line = dwarf_onesrcline(lines, i);
      Dwarf_Addr address = 0;
      if (line == nullptr || dwarf_lineaddr(line, &address) != 0) return false;
      if (!covered(own, address) && (address == 0 || !covered(own, address - 1))) return false;
    }
    return true;
  }

  // The unit's line program read as bfd reads it.
  bool program_framed(Dwarf_Die& cu) const {
    Dwarf_Attribute attr;
    Dwarf_Word offset = 0;
    Dwarf_Die unit;
    uint8_t address_size = 0, offset_size = 0;
    return dwarf_formudata(dwarf_attr(&cu, DW_AT_stmt_list, &attr), &offset) == 0 &&
           dwarf_diecu(&cu, &unit, &address_size, &offset_size) != nullptr &&
           line_program_framed(line_section, offset, address_size);
  }

  // The unit whose entry is cu and whose bytes end at unit_end; nullopt when it is not read as
  // bfd reads it.
  std::optional<Tunit> read(Dwarf_Die& cu, uint64_t unit_end) {
    Dwarf_Attribute attr;
    Dwarf_Word language = 0;
    if (dwarf_attr(&cu, DW_AT_language, &attr) != nullptr) dwarf_formudata(&attr, &language);
    unmangled = name_is_linkage_name(language);
    std::optional<std::vector<Trange>> ranges = ranges_of(&cu);
    if (!ranges) return std::nullopt;
    for (const Trange& r : *ranges) {
      if (!keeps_to_its_section(dwarf, r)) return std::nullopt;
    }
    own = merged(*ranges);
    as_bfd_reads = true;
    const Twalk_end end =
        walk_unit(dwarf.dwarf(), cu, unit_end, {}, [this](Dwarf_Die& die) { visit(die); });
    if (end != Twalk_end::complete || !as_bfd_reads) return std::nullopt;
    const bool has_lines = dwarf_hasattr(&cu, DW_AT_stmt_list) != 0;
    if (has_lines && (!program_framed(cu) || !lines_within(cu))) return std::nullopt;
    return Tunit{std::move(*ranges), has_lines};
  }
};

// The crowded buckets, as stretches of code positions.
void note_crowded(const std::vector<Tunit>& units, const Tobject_dwarf& dwarf,
                  const Tcode_order& order, std::vector<Tstretch>& crowded) {
  std::map<uint64_t, int> change;  // bucket -> ranges starting less ranges ended there
  for (const Tunit& u : units) {
    for (const Trange& r : u.ranges) {
      const std::optional<uint64_t> low = order.bfd_address(dwarf, r.low);
      if (!low) continue;  // outside the sections, as ranges of code a link dropped are
      ++change[*low >> bucket_bits];
      --change[((*low + (r.high - r.low) - 1) >> bucket_bits) + 1];
    }
  }
  int open = 0;
  for (auto it = change.begin(); it != change.end(); ++it) {
    open += it->second;
    if (open <= most_ranges_per_bucket) continue;
    const auto next = std::next(it);
    const uint64_t low = it->first << bucket_bits;
    const uint64_t high =
        next == change.end() ? low + (uint64_t{1} << bucket_bits) : next->first << bucket_bits;
    for (const Tstretch& s : order.code_between(low, high)) crowded.push_back(s);
  }
}

// Where a lookup finds none of the units but perhaps the last: bfd then reads on to the end of
// the units, which afterwards are all known. Block starts are looked up for sure; the padding
// after a unit's code, which no unit covers, only when objdump lists an instruction there.
void note_full_reads(const Telf& elf, const std::vector<Tunit>& units, const Tobject_dwarf& dwarf,
                     const Tcode_order& order, Thazards& h) {
  std::vector<Trange> earlier, all;
  for (size_t i = 0; i < units.size(); ++i) {
    all.insert(all.end(), units[i].ranges.begin(), units[i].ranges.end());
    if (i + 1 < units.size())
      earlier.insert(earlier.end(), units[i].ranges.begin(), units[i].ranges.end());
  }
  earlier = merged(std::move(earlier));
  all = merged(std::move(all));
  for (const Telf_symbol& f : elf.functions) {
    const std::optional<uint32_t> rank = order.rank_of(f.section);
    if (!rank) continue;
    const Telf_section& s = order.section(*rank);
    const std::optional<uint64_t> at = dwarf.address_of({f.section, f.address - s.address});
    if (at && !covered(earlier, *at)) h.reads_all_units.push_back({*rank, f.address});
  }
  for (const Trange& r : all) {
    const std::optional<Tposition> end = order.position(dwarf, r.high);
    if (end && !covered(all, r.high)) h.reads_all_units_if_listed.push_back(*end);
  }
  std::sort(h.reads_all_units.begin(), h.reads_all_units.end());
  std::sort(h.reads_all_units_if_listed.begin(), h.reads_all_units_if_listed.end());
}

void note_dwarf(const Telf& elf, const Tobject_dwarf& dwarf, const Tcode_order& order,
                Thazards& h) {
  std::vector<Tunit> units;
  Tunit_reader reader{dwarf, order, h.no_start, false, debug_line_bytes(dwarf.dwarf()), {}, true};
  Dwarf_Off offset = 0, next = 0;
  size_t header_size = 0;
  int more = 0;
  while ((more = dwarf_nextcu(dwarf.dwarf(), offset, &next, &header_size, nullptr, nullptr,
                              nullptr)) == 0) {
    Dwarf_Die cu;
    std::optional<Tunit> unit;
    if (dwarf_offdie(dwarf.dwarf(), offset + header_size, &cu) != nullptr)
      unit = reader.read(cu, next);
    if (!unit) {
      h.modelled = false;
      return;
    }
    units.push_back(std::move(*unit));
    offset = next;
  }
  if (more < 0) h.modelled = false;
  if (units.size() < 2 || !h.modelled) return;
  for (const Tunit& u : units) {
    if (u.ranges.empty() && u.has_lines) h.modelled = false;
  }
  note_crowded(units, dwarf, order, h.crowded);
  if (!h.crowded.empty()) note_full_reads(elf, units, dwarf, order, h);
}

void note_spanning_symbols(const Telf& elf, const Tcode_order& order, Thazards& h) {
  for (const Telf_symbol& a : spanning_symbols(elf)) {
    const std::optional<uint32_t> rank = order.rank_of(a.section);
    if (!rank) continue;
    const Telf_section& s = order.section(*rank);
    const uint64_t end = s.address + s.size;
    const uint64_t last = a.size > end - a.address ? end - 1 : a.address + a.size - 1;
    h.no_start.push_back({{*rank, a.address}, {*rank, last}});
  }
}

void merge(std::vector<Tstretch>& stretches) {
  std::sort(stretches.begin(), stretches.end());
  std::vector<Tstretch> merged;
  for (const Tstretch& s : stretches) {
    if (!merged.empty() && s.from <= merged.back().to) {
      merged.back().to = std::max(merged.back().to, s.to);
    } else {
      merged.push_back(s);
    }
  }
  stretches = std::move(merged);
}

}  // namespace

std::vector<Telf_symbol> spanning_symbols(const Telf& elf) {
  const std::vector<Telf_symbol>& names = elf.code_names;
  std::vector<Telf_symbol> spanning;
  for (size_t i = 0; i + 1 < names.size(); ++i) {
    const Telf_symbol& a = names[i];
    const Telf_symbol& next = names[i + 1];
    if (next.section == a.section && next.address - a.address < a.size) spanning.push_back(a);
  }
  return spanning;
}

Thazards find_hazards(const Telf& elf, const Tobject_dwarf* dwarf) {
  Thazards h;
  const Tcode_order order(elf);
  if (!order.laid_out()) h.modelled = false;
  note_spanning_symbols(elf, order, h);
  if (dwarf != nullptr) note_dwarf(elf, *dwarf, order, h);
  merge(h.no_start);
  merge(h.crowded);
  return h;
}

bool start_forbidden(const Thazards& h, Tposition p) {
  // The last stretch that begins before p, if p lies after its beginning and up to its end.
  const auto after = std::upper_bound(h.no_start.begin(), h.no_start.end(), p,
                                      [](Tposition q, const Tstretch& s) { return q <= s.from; });
  return after != h.no_start.begin() && p <= (after - 1)->to;
}
