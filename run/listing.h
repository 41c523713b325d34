// Listing: objdump's listing of the input, planned in parts or whole, read as its bytes arrive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/input.h"
#include "proc/pool.h"
#include "run/dwarf_handle.h"
#include "run/engine_choice.h"
#include "run/engine_listing.h"
#include "run/parts.h"
#include "shard/archive_ties.h"

class Tjobserver;

// What the objdumps of a listing are run with.
struct Tlisting_setup {
  std::string objdump;  // OBJDUMP
  std::string input;    // as typed, which the objdumps get
  int input_fd = -1;    // srcmix's own reads go through it
  std::string tmp_dir;
  std::vector<std::string> options;  // SRCMIX_OBJDUMP_OPTIONS
  std::optional<unsigned> jobs{};    // SRCMIX_JOBS; unset: the CPUs srcmix may use
  Tjobserver* jobserver = nullptr;   // make's, when srcmix runs under make -j
  // SRCMIX_FUNCTIONS, as objdump's --disassemble= names them: one run for each, not cut into
  // parts, as fast as objdump lists one function. Empty: the whole object.
  std::vector<std::string> functions{};
  Tengine_mode engine = Tengine_mode::objdump;  // SRCMIX_ENGINE
  Tengine_opener open_engine{};                 // the line engine
  bool check_table = false;                     // the engine reads the line check's table too
};

// The steps of a listing: plan, start, wait for the engine, read its bytes, finish; a plan
// whose parts do not give one run's listing is dropped, and the listing starts again as one run
// of the whole object. Where the line engine can be used, every objdump lists -dr and the engine
// adds the lines of -drl on a thread of its own as the bytes arrive, into a temporary listing of
// its own; the engine opens on that thread beside the first objdumps.
class Tlisting {
 public:
  explicit Tlisting(Tlisting_setup setup) : setup_(std::move(setup)) {}

  // Makes the checks before the line engine's opening, then plans the parts, the object's
  // DWARF taken from dwarf. A plan that reads the object's own DWARF takes long, so one run of
  // the whole object starts first: it is the listing when no parts come of the plan, and is
  // ended when parts do. Throws Terr.
  void plan(Tdwarf_handle& dwarf);
  // Starts the objdumps: the run started while planning, the plan's parts, or one run; and the
  // engine's listing, whose opening runs beside them the first time.
  void start();
  // Waits for the engine's opening that runs beside the -dr objdumps. Where it refuses, they
  // are ended and the plan with objdump's -l starts in their place, dwarf's DWARF read for it.
  // Throws Terr.
  void wait_for_engine(Tdwarf_handle& dwarf);
  // The listing's bytes, which the objdumps go on writing; read from the thread that started it.
  // Reading is what starts the plan's next parts as others end.
  Tbytes& bytes() { return engine_listing_ ? *engine_listing_ : pool_->listing(); }
  // Waits for the objdumps; true when the listing is complete, false when the parts did not give
  // one run's listing and the plan is dropped. Throws Terr.
  bool finish();
  // Removes the temporary listings of the objdumps started last; the names of those that could
  // not be removed, with errno.
  std::vector<std::pair<std::string, int>> remove_listings();
  // The keyboard signal that ended an objdump, for srcmix to die of too; 0 when none did.
  int keyboard_death() const;
  // The line check's table that the engine read with the DWARF, once; not read when the
  // engine is not used or could not share its reading.
  Tcheck_table take_check_table() { return std::exchange(check_table_, {}); }

 private:
  Tpool_setup pool_setup() const;
  Tengine_check begin_engine_check_for_run() const;
  void choose_engine_for_run(Tengine_check check, std::optional<uint64_t> memory);
  void say_why_not() const;
  void plan_whole_object(Tdwarf_handle& dwarf, std::optional<uint64_t> memory);
  void read_ties_early();
  bool engine_refused_for_ties(const Tinput_layout& layout);
  void start_engine();

  Tlisting_setup setup_;
  unsigned cpus_ = 1;  // the CPUs srcmix may use, for the engine's threads
  unsigned jobs_ = 1;  // SRCMIX_JOBS, or cpus_
  Tplan plan_;
  std::unique_ptr<Tpool> early_;  // one run started while planning
  std::unique_ptr<Tpool> pool_;   // the objdumps the listing is read from
  Tengine_choice engine_;         // the engine for the next start, if any
  bool engine_used_ = false;      // by the objdumps started last
  bool opening_ = false;          // the engine opens beside them, not yet waited for
  // Declared after the pool it reads, so that it goes first.
  std::unique_ptr<Tengine_listing> engine_listing_;
  int version_death_ = 0;  // the keyboard signal that ended objdump --version
  Tcheck_table check_table_;
  std::optional<Tarchive_ties> ties_;  // an archive's, read while objdump tells its version
};
