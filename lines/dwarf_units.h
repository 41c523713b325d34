// DWARF units: what bfd 2.40 reads of each compilation unit (its ranges, line table and
// functions), read ahead of the lookups so that the lookups only replay bfd's order of reading.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lines/line_program.h"

class Tobject_file;
struct Dwarf;

// Adds r to a range list as bfd's arange_add does: empty ranges skipped, the first entry
// filled first, a touching entry extended, else r put in after the first. Returns whether r
// was added (and so goes into the trie).
bool add_range(std::vector<Taddress_range>& list, Taddress_range r);

// A function, entry point or inlined call, as bfd's funcinfo.
struct Tdwarf_function {
  const char* name = nullptr;
  bool is_linkage = false;  // the name is one to print, not one to look up in the symbols
  bool inlined = false;
  int32_t caller = -1;       // the function this one is inlined into
  int32_t caller_file = -1;  // index into Tdwarf_unit::caller_files; -1: none
  uint32_t caller_line = 0;
  std::vector<Taddress_range> ranges;  // ranges[0] is bfd's first arange
};

// From start on (to the next piece), this function is the one bfd finds; -1: none.
struct Tfunction_piece {
  uint64_t start = 0;
  int32_t function = -1;
};

// One unit: read as bfd parses it (header and unit DIE), then as bfd first looks into it.
struct Tdwarf_unit {
  uint64_t offset = 0;      // in .debug_info
  uint64_t die_offset = 0;  // of the unit DIE
  uint64_t end = 0;         // in .debug_info, just past the unit
  uint16_t version = 0;
  uint8_t offset_size = 4;
  int lang = 0;
  std::optional<std::string> comp_dir;
  bool stmt_list = false;
  uint64_t line_offset = 0;
  uint64_t base_address = 0;
  std::vector<Taddress_range> parse_ranges;  // added to the trie when parsed, in order
  std::vector<Taddress_range> aranges;       // the unit's own list after parsing
  bool parse_failed = false;                 // bfd drops this unit and every later one

  std::shared_ptr<const Tline_program> table;
  bool shares_table = false;  // a second unit at line offset 0 takes the first's table as read
  std::vector<Tdwarf_function> functions;
  std::vector<std::pair<uint32_t, Taddress_range>> function_ranges;  // trie additions, in order
  bool scan_failed = false;  // bfd gives up on the unit after these additions
  std::vector<std::string> caller_files;
  std::vector<Tfunction_piece> pieces;  // by start
  bool ties = false;  // some address's best range is as short as another function's

  // The function whose range holds address, the smallest, of equal ones the later; -1: none.
  int32_t find_function(uint64_t address) const;
  // The same, tried first at piece hint and the next, the hint moved to the piece found.
  int32_t find_function(uint64_t address, size_t& hint) const;
};

// Cuts the address space at every function range's ends and gives each piece its function:
// bfd's lookup_address_in_function_table answers the same for every address of a piece. ties
// is set where two functions' ranges of one length are the best for an address: bfd then
// takes the one whose record lies higher in memory, which is the later one in a fresh heap.
std::vector<Tfunction_piece> function_pieces(const std::vector<Tdwarf_function>& functions,
                                             bool& ties);

// Other work on each unit, done on the thread that reads it, with that thread's libdw handle.
class Tunit_hook {
 public:
  virtual ~Tunit_hook() = default;
  virtual void units_found(size_t n) = 0;  // before any unit is read
  // The unit whose DIE is at die_offset, while the engine reads it or any other: any two may
  // come at once, each on its thread's handle. Throws only std::bad_alloc, after which the
  // handle is not used again.
  virtual void unit_read(Dwarf* dwarf, size_t index, uint64_t die_offset) = 0;
};

// Reads every unit bfd would parse, in order, with its line table and functions, on up to
// threads threads. False with why set where bfd would report a DWARF error or read otherwise.
bool read_units(const Tobject_file& object, unsigned threads, std::vector<Tdwarf_unit>& units,
                std::string& why, Tunit_hook* hook = nullptr);
