// Line engine: the lines that objdump's -l adds to an `objdump -dr` listing, computed from the
// object's own DWARF, so that the listing equals one `objdump -drl` run's byte for byte.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lines/check_table.h"

// The display options that change the lines -l adds, or how the engine reads the listing.
// Verified with binutils 2.40's objdump on x86-64 and aarch64, with -C, --inlines, -w, -M and
// --no-show-raw-insn; the listing is objdump's own, of every code section (-d, not -D).
struct Tengine_options {
  bool demangle = false;  // -C: function lines demangled
  bool inlines = false;   // --inlines: the "inlined by" lines
  bool raw_bytes = true;  // false for --no-show-raw-insn: no lines of continued bytes then
  // Threads that read the DWARF ahead; 0: one a core the process may run on, at most
  // most_reading_threads.
  unsigned threads = 0;
  bool check_table = false;  // also read the line check's table of an object (not an archive)
};

// More threads read no sooner: the units are uneven, and libdwfl relocates on one.
constexpr unsigned most_reading_threads = 8;

// objdump frees each archive member two members on, so bfd's choice between two equally good
// functions follows its heap's history from the third member on: an archive with such a choice
// there is refused, with this reason.
constexpr size_t ties_foretold_members = 2;
constexpr std::string_view engine_tie_refusal =
    "an archive member where bfd chooses between equal functions by its memory layout";

class Tline_engine {
 public:
  // The engine for the object or archive at path (which may be /proc/self/fd/N), or nullptr
  // with why set to one short sentence where the engine would have to guess: DWARF that
  // objdump reads in a way the engine does not reproduce, or none that it can read. It reads
  // all of the DWARF here, on options.threads threads, so that nothing is decided later.
  static std::unique_ptr<Tline_engine> open(const std::string& path, const Tengine_options& options,
                                            std::string& why);
  virtual ~Tline_engine() = default;

  // Takes the next line of the -dr listing, in listing order and without its line feed, and
  // appends to out the lines -drl prints before it, then the line itself and a line feed. The
  // lines are those of one whole run: each "FILE:     file format" heading starts the next
  // object (an archive's next member) and objdump's memory of what it printed.
  virtual void add_line(std::string_view line, std::string& out) = 0;

  // The line check's table read with the DWARF when options.check_table asked for it; once.
  virtual Tcheck_table take_check_table() { return {}; }
};
