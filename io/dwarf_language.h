// DWARF languages: the ones whose DW_AT_name bfd takes as a linkage name, as it stands.
#pragma once

#include <elfutils/libdw.h>

// bfd's list (its languages without mangling), with the vendor codes of UPC and HP's
// languages that elfutils does not name.
inline bool name_is_linkage_name(Dwarf_Word language) {
  switch (language) {
    case DW_LANG_C89:
    case DW_LANG_C:
    case DW_LANG_Cobol74:
    case DW_LANG_Cobol85:
    case DW_LANG_Fortran77:
    case DW_LANG_Pascal83:
    case DW_LANG_PLI:
    case DW_LANG_C99:
    case DW_LANG_UPC:
    case DW_LANG_C11:
    case DW_LANG_Mips_Assembler:
    case 0x8765:  // Upc
    case 0x8004:  // HP Basic91
    case 0x8006:  // HP IMacro
    case 0x8007:  // HP Assembler
      return true;
    default:
      return false;
  }
}
