// Hostile DWARF made from a well-formed object: three C units joined with ld -r, then one
// field patched where bfd and libdw part ways, or a unit nested deeper than any compiler does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tests/test_util.h"

// Where a named section's bytes stand in the file.
struct Tsection_place {
  uint64_t offset = 0, size = 0;
};
std::optional<Tsection_place> section_place(const std::string& path, const char* name);

// Builds dir/j.o, three C units of 150 functions joined with ld -r (some 40 kB of code); false
// without gcc, ld or objdump.
bool build_join(const Tdir& dir);

// Each changes dir/j.o in place; false when it finds no place to change.
bool flip_variable_children(const Tdir& dir);    // DW_TAG_variable's abbreviation has children
bool scale_instruction_length(const Tdir& dir);  // minimum_instruction_length 3
bool lengthen_set_address(const Tdir& dir);      // a DW_LNE_set_address one byte too long
bool stretch_high_pc(const Tdir& dir);           // the first unit's DW_AT_high_pc 8 GiB
// .debug_info's section header moved over .rela.debug_info's bytes (from their start, or as
// near it as the file's end allows).
bool lay_info_over_its_relocations(const Tdir& dir);
// Replaces dir/j.o with a unit whose entries nest 40,000 deep beside 40 kB of code.
bool nest_deep(const Tdir& dir);
