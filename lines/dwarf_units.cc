// DWARF units read as bfd 2.40's dwarf2.c reads them (parse_comp_unit, decode_line_info,
// scan_unit_for_symbols): libdw for the DIEs and forms, the range lists and line programs read
// from the relocated bytes, since bfd's readings of those differ from libdw's.
#include "lines/dwarf_units.h"

#include <dwarf.h>
#include <elfutils/libdw.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "io/die_walk.h"
#include "io/dwarf_language.h"
#include "io/smallest_ranges.h"
#include "lines/object_file.h"

namespace {

struct Tdebug_bytes {
  Tsection_bytes info, line, line_str, str, ranges, rnglists;
};

// Raised out of a unit's reading where the engine must not go on.
struct Trefusal {
  const char* why;
};

bool is_strx(unsigned form) {
  return form == DW_FORM_strx || (form >= DW_FORM_strx1 && form <= DW_FORM_strx4);
}
bool is_addrx(unsigned form) {
  return form == DW_FORM_addrx || (form >= DW_FORM_addrx1 && form <= DW_FORM_addrx4);
}
bool is_str_form(unsigned form) {
  return form == DW_FORM_string || form == DW_FORM_strp || is_strx(form) ||
         form == DW_FORM_line_strp || form == DW_FORM_GNU_strp_alt;
}
bool is_ref_form(unsigned form) {
  return form == DW_FORM_ref1 || form == DW_FORM_ref2 || form == DW_FORM_ref4 ||
         form == DW_FORM_ref8 || form == DW_FORM_ref_udata || form == DW_FORM_ref_addr ||
         form == DW_FORM_ref_sig8 || form == DW_FORM_GNU_ref_alt;
}
// bfd's is_int_form.
bool is_int_form(unsigned form) {
  switch (form) {
    case DW_FORM_addr:
    case DW_FORM_data1:
    case DW_FORM_data2:
    case DW_FORM_data4:
    case DW_FORM_data8:
    case DW_FORM_flag:
    case DW_FORM_sdata:
    case DW_FORM_udata:
    case DW_FORM_sec_offset:
    case DW_FORM_flag_present:
    case DW_FORM_implicit_const:
      return true;
    default:
      return is_addrx(form) || is_ref_form(form);
  }
}

// An attribute's value in an integer form, as bfd holds it.
uint64_t int_value(Dwarf_Attribute* a) {
  const unsigned form = dwarf_whatform(a);
  if (form == DW_FORM_addr || is_addrx(form)) {
    Dwarf_Addr v = 0;
    if (dwarf_formaddr(a, &v) != 0) throw Trefusal{"libdw cannot read an address"};
    return v;
  }
  if (form == DW_FORM_flag || form == DW_FORM_flag_present) {
    bool v = false;
    if (dwarf_formflag(a, &v) != 0) throw Trefusal{"libdw cannot read a flag"};
    return v ? 1 : 0;
  }
  if (form == DW_FORM_sdata || form == DW_FORM_implicit_const) {
    Dwarf_Sword v = 0;
    if (dwarf_formsdata(a, &v) != 0) throw Trefusal{"libdw cannot read a constant"};
    return static_cast<uint64_t>(v);
  }
  if (is_ref_form(form)) throw Trefusal{"a reference where bfd reads a number"};
  Dwarf_Word v = 0;
  if (dwarf_formudata(a, &v) != 0) throw Trefusal{"libdw cannot read a constant"};
  return v;
}

// An attribute's string as bfd reads it: an empty one is none, except through a string index.
const char* str_value(Dwarf_Attribute* a) {
  const unsigned form = dwarf_whatform(a);
  if (form == DW_FORM_GNU_strp_alt) throw Trefusal{"strings in another file"};
  const char* s = dwarf_formstring(a);
  if (s == nullptr) throw Trefusal{"libdw cannot read a string"};
  if (*s == '\0' && !is_strx(form)) return nullptr;
  return s;
}

// A DIE's attributes in their order, into all (emptied first).
void attributes_of(Dwarf_Die* die, std::vector<Dwarf_Attribute>& all) {
  all.clear();
  const ptrdiff_t r = dwarf_getattrs(
      die,
      [](Dwarf_Attribute* a, void* arg) {
        static_cast<std::vector<Dwarf_Attribute>*>(arg)->push_back(*a);
        return static_cast<int>(DWARF_CB_OK);
      },
      &all, 0);
  if (r != 1) throw Trefusal{"libdw cannot read a DIE's attributes"};
}

// bfd's read_ranges (DWARF 2-4) and read_rnglists (DWARF 5): the entries from offset, added in
// turn; false, silently, where bfd stops with a failure (x-form entries among them).
bool read_range_list(const Tdebug_bytes& d, const Tdwarf_unit& u, uint64_t offset,
                     std::vector<Taddress_range>& out) {
  const Tsection_bytes s = u.version <= 4 ? d.ranges : d.rnglists;
  if (!s.present()) throw Trefusal{"a range list without its section"};
  uint64_t base = u.base_address;
  if (u.version <= 4) {
    if (offset > s.size) return false;
    Tbyte_reader r(s.data + offset, s.data + s.size);
    for (;;) {
      if (r.left() < 16) return false;
      const uint64_t low = r.fixed(8), high = r.fixed(8);
      if (low == 0 && high == 0) return true;
      if (low == ~uint64_t{0} && high != ~uint64_t{0}) {
        base = high;
      } else {
        out.push_back({base + low, base + high});
      }
    }
  }
  if (offset >= s.size) return false;
  Tbyte_reader r(s.data + offset, s.data + s.size);
  for (;;) {
    if (r.left() == 0) return false;
    Taddress_range e;
    switch (r.u8()) {
      case DW_RLE_end_of_list:
        return true;
      case DW_RLE_base_address:
        if (r.left() < 8) return false;
        base = r.fixed(8);
        continue;
      case DW_RLE_start_length:
        if (r.left() < 8) return false;
        e.low = r.fixed(8);
        e.high = e.low + r.uleb();
        break;
      case DW_RLE_offset_pair:
        e.low = base + r.uleb();
        e.high = base + r.uleb();
        break;
      case DW_RLE_start_end:
        if (r.left() < 16) return false;
        e.low = r.fixed(8);
        e.high = r.fixed(8);
        break;
      default:  // bfd 2.40 reads no x-form entry (nor anything else)
        return false;
    }
    out.push_back(e);
  }
}

// The units' headers as bfd's stash_comp_unit walks them: until a length that does not fit,
// a version of 0 or an empty unit DIE, where bfd stops reading units.
std::vector<Tdwarf_unit> unit_headers(const Tdebug_bytes& d) {
  std::vector<Tdwarf_unit> units;
  const Tsection_bytes info = d.info;
  uint64_t at = 0;
  while (at < info.size) {
    Tbyte_reader r(info.data + at, info.data + info.size);
    Tdwarf_unit u;
    u.offset = at;
    uint64_t length = r.fixed(4);
    u.offset_size = 4;
    if (length == 0xffffffff) {
      length = r.fixed(8);
      u.offset_size = 8;
    } else if (length == 0) {
      length = r.fixed(4);
      u.offset_size = 8;
    }
    if (r.overrun || length == 0 || length > r.left()) break;
    const uint8_t* end = r.at + length;
    r.end = end;
    u.version = static_cast<uint16_t>(r.fixed(2));
    if (u.version == 0) break;
    if (u.version < 2 || u.version > 5)
      throw Trefusal{"a unit of a DWARF version bfd does not read"};
    uint8_t type = DW_UT_compile, addr_size = 0;
    if (u.version >= 5) {
      type = r.u8();
      addr_size = r.u8();
    }
    r.fixed(u.offset_size);  // abbreviations: libdw reads them
    if (u.version < 5) addr_size = r.u8();
    if (type != DW_UT_compile) throw Trefusal{"type, partial or skeleton units"};
    if (addr_size != 8) throw Trefusal{"an address size the engine does not read"};
    u.die_offset = static_cast<uint64_t>(r.at - info.data);
    u.end = static_cast<uint64_t>(end - info.data);
    if (r.overrun || r.uleb() == 0) break;  // an empty unit DIE: bfd stops here, silently
    units.push_back(std::move(u));
    at = static_cast<uint64_t>(end - info.data);
  }
  return units;
}

struct Tunit_reader {
  Dwarf* dwarf;
  const Tdebug_bytes& d;
  Tdwarf_unit& u;
  std::vector<int32_t> nested;  // the function at each nesting level, -1: none
  // Attribute lists kept for reuse: one for a DIE, one for each reference followed from it.
  std::vector<std::vector<Dwarf_Attribute>> scratch;
  std::vector<Dwarf_Attribute>& attributes(Dwarf_Die* die, size_t depth) {
    // Room for every depth at once (references stop at 100), so that no list moves in use.
    if (scratch.empty()) scratch.reserve(128);
    if (scratch.size() <= depth) scratch.resize(depth + 1);
    attributes_of(die, scratch[depth]);
    return scratch[depth];
  }

  void parse();
  void parse_attribute(Dwarf_Attribute& a, uint64_t& low, uint64_t& high, bool& relative,
                       bool deferred);
  void decode();
  void scan();
  void visit(Dwarf_Die& die, size_t level);
  void function_attribute(Tdwarf_function& f, Dwarf_Attribute& a, uint64_t& low, uint64_t& high,
                          bool& relative);
  void abstract_instance(Dwarf_Attribute& a, unsigned depth, Tdwarf_function& f);
  // Only the number is checked: joining the name for every DIE would cost its length each time.
  void check_file(uint64_t n) const {
    if (!u.table || !u.table->has_file(n))
      throw Trefusal{"a DIE names a file its line table does not have"};
  }
  std::unordered_map<uint32_t, int32_t> caller_ids;  // file number -> caller_files index
  int32_t caller_file(uint64_t n) {
    auto [it, added] = caller_ids.emplace(static_cast<uint32_t>(n), 0);
    if (!added) return it->second;
    bool bad = false;
    std::string name = u.table->file_name(n, bad);
    if (bad) throw Trefusal{"a DIE names a file its line table does not have"};
    u.caller_files.push_back(std::move(name));
    it->second = static_cast<int32_t>(u.caller_files.size() - 1);
    return it->second;
  }
};

// bfd's parse_comp_unit: the unit DIE's attributes, where those of a string or address index
// met before the unit gives the index's base are read after the others.
void Tunit_reader::parse() {
  Dwarf_Die die;
  if (dwarf_offdie(dwarf, u.die_offset, &die) == nullptr)
    throw Trefusal{"libdw cannot read a unit DIE"};
  const int tag = dwarf_tag(&die);
  if (tag != DW_TAG_compile_unit) throw Trefusal{"a unit that is not a compilation unit"};
  std::vector<Dwarf_Attribute> later;
  bool str_base = false, addr_base = false;
  uint64_t low = 0, high = 0;
  bool relative = false;
  for (Dwarf_Attribute& a : attributes(&die, 0)) {
    const unsigned form = dwarf_whatform(&a);
    if ((!str_base && is_strx(form)) || (!addr_base && is_addrx(form))) {
      later.push_back(a);
      continue;
    }
    if (dwarf_whatattr(&a) == DW_AT_str_offsets_base) str_base = int_value(&a) != 0;
    if (dwarf_whatattr(&a) == DW_AT_addr_base) addr_base = int_value(&a) != 0;
    parse_attribute(a, low, high, relative, false);
    if (u.parse_failed) return;
  }
  for (Dwarf_Attribute& a : later) parse_attribute(a, low, high, relative, true);
  if (relative) high += low;
  if (high != 0 && add_range(u.aranges, {low, high})) u.parse_ranges.push_back({low, high});
}

void Tunit_reader::parse_attribute(Dwarf_Attribute& a, uint64_t& low, uint64_t& high,
                                   bool& relative, bool deferred) {
  const unsigned form = dwarf_whatform(&a);
  // Read late, bfd takes the value whatever its form; in turn, only integer forms.
  const bool number = deferred || is_int_form(form);
  switch (dwarf_whatattr(&a)) {
    case DW_AT_stmt_list:
      if (!number) break;
      u.stmt_list = true;
      u.line_offset = int_value(&a);
      break;
    case DW_AT_low_pc:
      if (!number) break;
      low = int_value(&a);
      u.base_address = low;  // the base of the unit's range lists from here on
      break;
    case DW_AT_high_pc:
      if (!number) break;
      high = int_value(&a);
      relative = form != DW_FORM_addr;
      break;
    case DW_AT_ranges: {
      // bfd 2.40 reads no DW_FORM_rnglistx: such a unit has no ranges of its own.
      if (!number) break;
      std::vector<Taddress_range> list;
      const bool ok = read_range_list(d, u, int_value(&a), list);
      for (const Taddress_range& r : list) {
        if (add_range(u.aranges, r)) u.parse_ranges.push_back(r);
      }
      if (!ok && !deferred) u.parse_failed = true;
      break;
    }
    case DW_AT_comp_dir: {
      if (!is_str_form(form)) throw Trefusal{"a compilation directory that is not a string"};
      const char* dir = str_value(&a);
      if (dir != nullptr) {
        // An IRIX "machine.:" prefix, which bfd strips.
        const char* colon = std::strchr(dir, ':');
        if (colon != nullptr && colon != dir && colon[-1] == '.' && colon[1] == '/')
          dir = colon + 1;
      }
      u.comp_dir = dir != nullptr ? std::optional<std::string>(dir) : std::nullopt;
      break;
    }
    case DW_AT_language:
      if (number) u.lang = static_cast<int>(int_value(&a));
      break;
    default:
      break;
  }
}

void Tunit_reader::decode() {
  if (!u.stmt_list) return;
  Tline_input in;
  in.line = d.line;
  in.line_str = d.line_str;
  in.str = d.str;
  in.offset = u.line_offset;
  in.offset_size = u.offset_size;
  in.comp_dir = u.comp_dir;
  auto table = std::make_shared<Tline_program>();
  std::string why;
  if (!decode_line_program(in, *table, why)) throw Trefusal{"a line program bfd reads otherwise"};
  u.table = std::move(table);
}

// bfd's scan_unit_for_symbols: every function, entry point and inlined call in DIE order,
// with the ranges it adds to the trie as it goes. bfd reads the entries one after another,
// nesting by the abbreviations' flags, never through DW_AT_sibling, and fails the unit where
// its lists are not closed by its end: the shared walk reads them so, each entry once.
void Tunit_reader::scan() {
  if (!u.table) return;
  Dwarf_Die cu;
  if (dwarf_offdie(dwarf, u.die_offset, &cu) == nullptr)
    throw Trefusal{"libdw cannot read a unit DIE"};
  const Twalk_end end =
      walk_unit_depths(dwarf, cu, u.end, {}, [this](Dwarf_Die& die, uint32_t depth) {
        if (!u.scan_failed) visit(die, depth - 1);
      });
  switch (end) {
    case Twalk_end::complete:
      return;
    case Twalk_end::too_deep:
      throw Trefusal{"DIEs nested too deep"};
    case Twalk_end::too_long:
      throw Trefusal{"a unit of too many DIEs"};
    case Twalk_end::malformed:
      break;
  }
  throw Trefusal{"a unit's DIEs that bfd reads otherwise (lists not closed, or sibling links)"};
}

// One entry at its nesting level (0 for the unit's children), its children read after it.
void Tunit_reader::visit(Dwarf_Die& die, size_t level) {
  if (nested.size() <= level) nested.resize(level + 1, -1);
  const int tag = dwarf_tag(&die);
  const bool function =
      tag == DW_TAG_subprogram || tag == DW_TAG_entry_point || tag == DW_TAG_inlined_subroutine;
  nested[level] = -1;
  if (!function) return;
  const auto index = static_cast<int32_t>(u.functions.size());
  u.functions.emplace_back();
  Tdwarf_function& f = u.functions.back();
  f.inlined = tag == DW_TAG_inlined_subroutine;
  // An inlined call's caller is the nearest function around it.
  for (size_t i = level; f.inlined && i-- > 0;) {
    if (nested[i] >= 0) {
      f.caller = nested[i];
      break;
    }
  }
  nested[level] = index;
  uint64_t low = 0, high = 0;
  bool relative = false;
  for (Dwarf_Attribute& a : attributes(&die, 0)) {
    function_attribute(u.functions[index], a, low, high, relative);
    if (u.scan_failed) return;
  }
  if (relative) high += low;
  if (high != 0 && add_range(u.functions[index].ranges, {low, high})) {
    u.function_ranges.push_back({static_cast<uint32_t>(index), {low, high}});
  }
}

void Tunit_reader::function_attribute(Tdwarf_function& f, Dwarf_Attribute& a, uint64_t& low,
                                      uint64_t& high, bool& relative) {
  const unsigned form = dwarf_whatform(&a);
  const bool number = is_int_form(form);
  switch (dwarf_whatattr(&a)) {
    case DW_AT_call_file:
      if (number) f.caller_file = caller_file(int_value(&a));
      break;
    case DW_AT_call_line:
      if (number) f.caller_line = static_cast<uint32_t>(int_value(&a));
      break;
    case DW_AT_abstract_origin:
    case DW_AT_specification:
      if (number) abstract_instance(a, 0, f);
      break;
    case DW_AT_name:
      // A linkage name wins over DW_AT_name, whichever comes first.
      if (f.name == nullptr && is_str_form(form)) {
        f.name = str_value(&a);
        if (name_is_linkage_name(u.lang)) f.is_linkage = true;
      }
      break;
    case DW_AT_linkage_name:
    case DW_AT_MIPS_linkage_name:
      if (is_str_form(form)) {
        f.name = str_value(&a);
        f.is_linkage = true;
      }
      break;
    case DW_AT_low_pc:
      if (number) low = int_value(&a);
      break;
    case DW_AT_high_pc:
      if (number) {
        high = int_value(&a);
        relative = form != DW_FORM_addr;
      }
      break;
    case DW_AT_ranges: {
      if (!number) break;  // DW_FORM_rnglistx: not read by bfd 2.40
      std::vector<Taddress_range> list;
      const bool ok = read_range_list(d, u, int_value(&a), list);
      const auto index = static_cast<uint32_t>(&f - u.functions.data());
      for (const Taddress_range& r : list) {
        if (add_range(f.ranges, r)) u.function_ranges.push_back({index, r});
      }
      if (!ok) u.scan_failed = true;
      break;
    }
    case DW_AT_decl_file:
      if (number) check_file(int_value(&a));
      break;
    default:
      break;
  }
}

// bfd's find_abstract_instance: the names of the DIE a function refers to, and of the
// declarations that DIE refers to in turn.
void Tunit_reader::abstract_instance(Dwarf_Attribute& a, unsigned depth, Tdwarf_function& f) {
  if (depth == 100) throw Trefusal{"abstract instances refer to each other"};
  const unsigned form = dwarf_whatform(&a);
  if (form == DW_FORM_ref_sig8 || form == DW_FORM_GNU_ref_alt) {
    throw Trefusal{"a reference into a type unit or another file"};
  }
  Dwarf_Die target;
  if (dwarf_formref_die(&a, &target) == nullptr) throw Trefusal{"libdw cannot follow a reference"};
  Dwarf_Die target_cu;
  if (dwarf_diecu(&target, &target_cu, nullptr, nullptr) == nullptr ||
      dwarf_dieoffset(&target_cu) != u.die_offset) {
    // bfd would read further units to find it, which changes its history.
    throw Trefusal{"a reference into another unit"};
  }
  for (Dwarf_Attribute& t : attributes(&target, depth + 1)) {
    const unsigned tform = dwarf_whatform(&t);
    switch (dwarf_whatattr(&t)) {
      case DW_AT_name:
        if (f.name == nullptr && is_str_form(tform)) {
          f.name = str_value(&t);
          if (name_is_linkage_name(u.lang)) f.is_linkage = true;
        }
        break;
      case DW_AT_specification:
        if (is_int_form(tform)) abstract_instance(t, depth + 1, f);
        break;
      case DW_AT_linkage_name:
      case DW_AT_MIPS_linkage_name:
        if (is_str_form(tform)) {
          f.name = str_value(&t);
          f.is_linkage = true;
        }
        break;
      case DW_AT_decl_file:
        if (is_int_form(tform)) check_file(int_value(&t));
        break;
      default:
        break;
    }
  }
}

Tdebug_bytes debug_bytes(const Tobject_file& o) {
  return {o.section(".debug_info"), o.section(".debug_line"),   o.section(".debug_line_str"),
          o.section(".debug_str"),  o.section(".debug_ranges"), o.section(".debug_rnglists")};
}

}  // namespace

bool add_range(std::vector<Taddress_range>& list, Taddress_range r) {
  if (r.low == r.high) return false;
  if (list.empty() || list[0].high == 0) {
    if (list.empty()) list.push_back(r);
    list[0] = r;
    return true;
  }
  for (Taddress_range& a : list) {
    if (r.low == a.high) {
      a.high = r.high;
      return true;
    }
    if (r.high == a.low) {
      a.low = r.low;
      return true;
    }
  }
  list.insert(list.begin() + 1, r);
  return true;
}

namespace {

// Two functions that print alike wherever either is chosen: one name, one call site.
bool alike(const Tdwarf_function& a, const Tdwarf_function& b) {
  const bool same_name = a.name == b.name || (a.name != nullptr && b.name != nullptr &&
                                              std::strcmp(a.name, b.name) == 0);
  return same_name && a.is_linkage == b.is_linkage && a.inlined == b.inlined &&
         a.caller == b.caller && a.caller_file == b.caller_file && a.caller_line == b.caller_line;
}

}  // namespace

// bfd sorts the functions by span and scans those that may hold the address, keeping the
// smallest range that does, of two of one length the function stored later. The scan sees
// every function that holds the address, so its answer is that of this sweep.
std::vector<Tfunction_piece> function_pieces(const std::vector<Tdwarf_function>& functions,
                                             bool& ties) {
  std::vector<Towned_range> ranges;
  for (size_t f = 0; f < functions.size(); ++f) {
    for (const Taddress_range& r : functions[f].ranges) {
      ranges.push_back({r.low, r.high, static_cast<int32_t>(f)});
    }
  }
  Tsmallest_ranges sweep(ranges);
  std::vector<Tfunction_piece> pieces;
  while (sweep.next()) {
    const int32_t best = sweep.best();
    // Each one of that length, not only the next: two that print alike may have a third beside
    // them that does not.
    sweep.for_each_rival([&](int32_t rival) {
      if (!alike(functions[best], functions[rival])) ties = true;
    });
    if (pieces.empty() || pieces.back().function != best) pieces.push_back({sweep.at(), best});
  }
  return pieces;
}

int32_t Tdwarf_unit::find_function(uint64_t address) const {
  auto after = std::upper_bound(pieces.begin(), pieces.end(), address,
                                [](uint64_t a, const Tfunction_piece& p) { return a < p.start; });
  if (after == pieces.begin()) return -1;
  return (after - 1)->function;
}

// The pieces start at rising addresses, so the piece whose span holds address is the one the
// search finds.
int32_t Tdwarf_unit::find_function(uint64_t address, size_t& hint) const {
  for (size_t p = hint; p < hint + 2 && p < pieces.size(); ++p) {
    if (address >= pieces[p].start && (p + 1 == pieces.size() || address < pieces[p + 1].start)) {
      hint = p;
      return pieces[p].function;
    }
  }
  auto after = std::upper_bound(pieces.begin(), pieces.end(), address,
                                [](uint64_t a, const Tfunction_piece& p) { return a < p.start; });
  if (after == pieces.begin()) return -1;
  hint = static_cast<size_t>(after - 1 - pieces.begin());
  return (after - 1)->function;
}

namespace {

// One libdw handle a thread: libdw is not for two threads at once. The handles share the
// object's relocated section data, so the strings they give stay valid after them. A handle
// that cannot be made means fewer threads.
class Tdwarf_handles {
 public:
  Tdwarf_handles(const Tobject_file& object, unsigned count) {
    handles_.reserve(count);
    handles_.push_back(object.dwarf());
    for (unsigned i = 1; i < count; ++i) {
      Dwarf* d =
          throwing_on_oom(dwarf_begin_elf(dwarf_getelf(object.dwarf()), DWARF_C_READ, nullptr));
      if (d == nullptr) break;
      handles_.push_back(d);
    }
  }
  ~Tdwarf_handles() {
    for (size_t i = 1; i < handles_.size(); ++i) dwarf_end(handles_[i]);
  }
  Tdwarf_handles(const Tdwarf_handles&) = delete;
  Tdwarf_handles& operator=(const Tdwarf_handles&) = delete;
  size_t size() const { return handles_.size(); }
  Dwarf* operator[](size_t i) const { return handles_[i]; }

 private:
  std::vector<Dwarf*> handles_;
};

// Everything bfd reads of one unit, which depends on no other unit.
void read_unit(Dwarf* dwarf, const Tdebug_bytes& d, Tdwarf_unit& u) {
  Tunit_reader{dwarf, d, u, {}, {}, {}}.parse();
  if (u.parse_failed) return;
  Tunit_reader{dwarf, d, u, {}, {}, {}}.decode();
  Tunit_reader{dwarf, d, u, {}, {}, {}}.scan();
  u.pieces = function_pieces(u.functions, u.ties);
}

// A range longer than all the object's sections together would make bfd's trie split into
// every bucket it covers, level after level: objdump would not finish. Real DWARF has none.
// Sections without file bytes (.bss) count for nothing, since their size costs no input.
bool ranges_fit(const Tobject_file& object, const std::vector<Tdwarf_unit>& units,
                std::string& why) {
  uint64_t low = ~uint64_t{0}, high = 0;
  for (const Tobject_section& s : object.sections()) {
    if (!s.alloc || !s.file_bytes || s.size == 0) continue;
    low = std::min(low, s.vma);
    high = std::max(high, s.vma + s.size);
  }
  uint64_t bytes = 0;
  for (const Tobject_section& s : object.sections()) {
    if (s.alloc && s.file_bytes) bytes += s.size;
  }
  // The span of the sections with bytes, but no more than their bytes and the gaps between
  // them could fill at the pages' alignment.
  const uint64_t span = high > low ? std::min(high - low, bytes + (uint64_t{1} << 24)) : 0;
  const uint64_t limit = span + 0x10000;
  auto too_long = [&](const Taddress_range& r) { return r.high > r.low && r.high - r.low > limit; };
  for (const Tdwarf_unit& u : units) {
    bool bad = std::any_of(u.parse_ranges.begin(), u.parse_ranges.end(), too_long);
    if (u.table) bad = bad || std::any_of(u.table->ended.begin(), u.table->ended.end(), too_long);
    for (const auto& [function, r] : u.function_ranges) bad = bad || too_long(r);
    if (bad) return (why = "a DWARF range longer than the object"), false;
  }
  return true;
}

}  // namespace

bool read_units(const Tobject_file& object, unsigned threads, std::vector<Tdwarf_unit>& units,
                std::string& why, Tunit_hook* hook) {
  const Tdebug_bytes d = debug_bytes(object);
  try {
    units = unit_headers(d);
  } catch (const Trefusal& r) {
    why = r.why;
    return false;
  }
  if (hook != nullptr) hook->units_found(units.size());
  // The units are read on several threads, each its own, in order of their offsets; a hook's
  // work on a unit is a task of its own, beside the unit's.
  const size_t step = hook != nullptr ? 2 : 1;
  const size_t tasks = units.size() * step;
  const Tdwarf_handles handles(object, std::max(1u, std::min<unsigned>(threads, tasks)));
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex guard;
  const char* first_why = nullptr;
  size_t first_failed = units.size();
  std::exception_ptr thrown;
  // A thread whose handle ran out of memory stops at once and never uses it again; the others
  // stop after their task, and the failure is raised once every thread is joined.
  auto work = [&](Dwarf* dwarf) {
    for (size_t task; (task = next++) < tasks;) {
      const size_t i = task / step;
      try {
        if (task % step != 0) {
          hook->unit_read(dwarf, i, units[i].die_offset);
        } else {
          read_unit(dwarf, d, units[i]);
        }
      } catch (const Trefusal& r) {
        std::lock_guard<std::mutex> lock(guard);
        // The first unit in order that bfd would report decides, as one thread would.
        if (i < first_failed) {
          first_failed = i;
          first_why = r.why;
        }
        failed = true;
      } catch (...) {  // out of memory
        std::lock_guard<std::mutex> lock(guard);
        if (!thrown) thrown = std::current_exception();
        next = tasks;
        return;
      }
    }
  };
  std::vector<std::thread> pool;
  const auto join_all = [&] {
    for (std::thread& t : pool) t.join();
  };
  try {
    for (size_t t = 1; t < handles.size(); ++t) {
      try {
        pool.emplace_back(work, handles[t]);
      } catch (const std::system_error&) {
        break;  // no thread to be had (a limit on memory or tasks): those started read the rest
      }
    }
  } catch (...) {  // out of memory: those started end before the failure goes on
    next = tasks;
    join_all();
    throw;
  }
  work(handles[0]);
  join_all();
  if (thrown) std::rethrow_exception(thrown);
  // A unit that fails to parse is the last one bfd reads: what comes after never counts.
  for (size_t i = 0; i < units.size(); ++i) {
    if (units[i].parse_failed) {
      if (first_failed > i) failed = false;
      units.resize(i + 1);
      break;
    }
  }
  if (failed) {
    why = first_why;
    return false;
  }
  return ranges_fit(object, units, why);
}
