// Nearest line as bfd 2.40's _bfd_dwarf2_find_nearest_line answers objdump: the trie's units
// first, then the units not yet read, in order, each read as it is reached.
#include "lines/nearest_line.h"

#include "lines/object_file.h"

Tnearest_line::Tnearest_line(const Tobject_file& object, std::vector<Tdwarf_unit> units)
    : object_(object), units_(std::move(units)), state_(units_.size()), elf_(object.symbols()) {}

// bfd's stash_comp_unit: the next unit parsed, its own ranges put into the trie; none after a
// unit that fails to parse, whose ranges stay in the trie all the same.
int32_t Tnearest_line::parse_next() {
  if (stopped_ || parsed_ >= units_.size()) return -1;
  const auto i = static_cast<uint32_t>(parsed_++);
  for (const Taddress_range& r : units_[i].parse_ranges) trie_.insert(i, r.low, r.high);
  if (units_[i].parse_failed) {
    state_[i].error = true;
    stopped_ = true;
    return -1;
  }
  return static_cast<int32_t>(i);
}

// bfd's comp_unit_maybe_decode_line_info: on first use the line program's sequences, then the
// functions' ranges, go into the trie.
bool Tnearest_line::decode(uint32_t i) {
  Tunit_state& s = state_[i];
  if (s.error) return false;
  if (s.decoded) return true;
  s.decoded = true;
  const Tdwarf_unit& u = units_[i];
  if (!u.stmt_list || !u.table) {
    s.error = true;
    return false;
  }
  // bfd reads the program at offset 0 once, and a later unit there takes it as read.
  if (u.line_offset == 0 && zero_table_ != nullptr) {
    s.table = zero_table_;
  } else {
    s.table = u.table.get();
    for (const Taddress_range& r : u.table->ended) {
      if (r.low != r.high) trie_.insert(i, r.low, r.high);
    }
    if (u.line_offset == 0) zero_table_ = s.table;
  }
  for (const auto& [function, r] : u.function_ranges) trie_.insert(i, r.low, r.high);
  if (u.scan_failed) s.error = true;
  return !s.error;
}

// bfd's comp_unit_find_nearest_line.
bool Tnearest_line::find_in_unit(uint32_t i, uint64_t address, Tplace& place, int32_t& function) {
  if (!decode(i)) return false;
  const Tdwarf_unit& u = units_[i];
  function = u.find_function(address, state_[i].piece);
  if (function >= 0 && u.functions[function].inlined) {
    chain_unit_ = static_cast<int32_t>(i);
    chain_function_ = function;
  }
  const Tline_program& table = *state_[i].table;
  const Tline_row* row = table.find(address, state_[i].row);
  place.file = nullptr;
  if (row != nullptr) {
    place.file = row->name >= 0 ? table.names[row->name].c_str() : nullptr;
    place.line = row->line;
    place.discriminator = row->discriminator;
  }
  return row != nullptr || function >= 0;
}

Tplace Tnearest_line::find(uint32_t section, uint64_t offset) {
  Tplace place;
  chain_unit_ = chain_function_ = -1;
  const uint64_t address = object_.sections()[section].vma + offset;
  int32_t unit = -1, function = -1;
  // The trie's leaf may grow while its units are read: its ranges are walked as they stand.
  const std::vector<Ttrie_range>* leaf = trie_.leaf_for(address);
  // Each unit is tried once a lookup: a unit whose mark is this lookup's was tried already.
  // Ranges that join the leaf during the walk are the tried unit's own.
  const uint64_t lookup = ++lookups_;
  if (leaf != nullptr) {
    for (size_t k = 0; k < leaf->size() && !place.found; ++k) {
      const Ttrie_range r = (*leaf)[k];
      if (state_[r.unit].tried == lookup || address < r.low || address >= r.high) continue;
      state_[r.unit].tried = lookup;
      unit = static_cast<int32_t>(r.unit);
      place.found = find_in_unit(r.unit, address, place, function);
    }
  }
  while (!place.found) {
    unit = parse_next();
    if (unit < 0) break;
    const Tdwarf_unit& u = units_[unit];
    // A unit without ranges of its own might hold any address.
    bool holds = u.aranges.empty() || u.aranges[0].high == 0;
    for (const Taddress_range& r : u.aranges)
      holds = holds || (address >= r.low && address < r.high);
    if (state_[unit].error) holds = false;
    place.found = holds && find_in_unit(static_cast<uint32_t>(unit), address, place, function);
  }
  if (!place.found) function = -1;
  name_function(section, offset, static_cast<uint32_t>(unit), function, place);
  return place;
}

// The end of bfd's lookup: a linkage name is the function's name; else the ELF symbol's,
// which a function without a linkage name keeps for good where the symbol starts at the
// function's first range (the name at its first lookup).
void Tnearest_line::name_function(uint32_t section, uint64_t offset, uint32_t unit,
                                  int32_t function, Tplace& place) {
  Tdwarf_function* f = function >= 0 ? &units_[unit].functions[function] : nullptr;
  if (f != nullptr && f->is_linkage) {
    place.function = f->name;
    place.found = true;
    return;
  }
  const Telf_function elf = elf_.find(section, offset);
  if (elf.symbol != nullptr) {
    if (place.file == nullptr) place.file = elf.file;
    place.function = elf.symbol->name;
    place.found = true;
  }
  if (f == nullptr) return;
  if (elf.symbol == nullptr) {
    place.function = f->name;
  } else if (elf.symbol->value + object_.sections()[section].vma == f->ranges[0].low) {
    f->name = elf.symbol->name;
    ++names_taken_;
  }
  f->is_linkage = true;
}

void Tnearest_line::call_sites(std::vector<Tcall_site>& sites) const {
  sites.clear();
  if (chain_unit_ < 0) return;
  const Tdwarf_unit& u = units_[chain_unit_];
  for (int32_t f = chain_function_; f >= 0 && u.functions[f].caller >= 0;) {
    const Tdwarf_function& fn = u.functions[f];
    sites.push_back({fn.caller_file >= 0 ? u.caller_files[fn.caller_file].c_str() : nullptr,
                     fn.caller_line, u.functions[fn.caller].name});
    f = fn.caller;
  }
}
