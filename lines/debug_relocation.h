// Debug relocation: a relocatable x86-64 object's DWARF relocated in place, on several threads.
#pragma once

#include <gelf.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lines/object_file.h"

// A run of one relocation section's entries, checked and applied by one thread. Entries in
// order of their offsets, none writing over another's bytes, may be applied in any order; where
// a section's are not, it is applied by one thread in its order, as bfd applies them.
struct Trelocation_slice {
  Elf_Data* rela;
  Elf_Data* target;
  size_t first = 0;
  size_t last = 0;  // one past
  bool valid = false;
  bool ordered = false;        // each entry's bytes end before the next one's start
  bool writes = false;         // an entry of it writes bytes (R_X86_64_NONE writes none)
  uint64_t low = 0, high = 0;  // the bytes its entries write: the first's start, the last's end
};

// Whether the slices of each section may be applied at once: each in order, each writing
// where the ones before it no longer do, and no section the target of two relocation sections.
bool slices_apart(const std::vector<Trelocation_slice>& slices);

// libdwfl relocates with several library calls an entry, which on an ld -r join of many units
// takes most of the engine's opening; the relocations of debug sections on x86-64 are nearly
// all of two plain kinds, applied here, on several threads where the entries keep apart. Every
// entry is checked before any is applied: false, with nothing written, where one is of another
// kind or a target's bytes lie over the entries, the symbols or another target, and libdwfl
// relocates such an object instead.
bool relocate_debug_sections(Elf* elf, const std::vector<Tobject_section>& sections,
                             unsigned threads);
