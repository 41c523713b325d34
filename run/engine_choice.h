// Engine choice: whether srcmix's own line engine adds the lines of a run, decided before any
// objdump of the listing starts, or objdump's -l does as before.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/fd.h"
#include "lines/engine.h"
#include "proc/objdump.h"
#include "run/memory.h"

// SRCMIX_ENGINE: the engine wherever it can be used, objdump's -l always, or the engine asked
// for, with a word on why where it cannot be used.
enum class Tengine_mode { automatic, objdump, dwarf };

// Without SRCMIX_ENGINE, the engine wherever it can be used: the same listing, sooner.
constexpr Tengine_mode default_engine_mode = Tengine_mode::automatic;

// SRCMIX_ENGINE when it is set: "objdump" or "dwarf"; unset or empty is the default. Any other
// value is described in why and gives the default.
Tengine_mode engine_from_setting(const char* value, std::string& why);

// Opens the engine for an object, as Tline_engine::open does.
using Tengine_opener = std::function<std::unique_ptr<Tline_engine>(
    const std::string& path, const Tengine_options& options, std::string& why)>;

// The engine this build links, or an empty opener when it links none.
Tengine_opener built_engine();

// The engine for a run, or none and why not.
struct Tengine_choice {
  std::unique_ptr<Tline_engine> engine;
  Tengine_options options;  // what the display options ask of it
  std::string why;          // empty when the engine was chosen, or not asked for
  bool to_open = false;     // every check before the engine's opening passed
  int death = 0;            // the keyboard signal that ended objdump --version, if one did
  uint64_t peak = 0;        // the memory the engine is expected to take at most
};

// The sizes of the DWARF sections of the ELF object at fd, or of all its archive members
// together, which the engine holds at once; zero for anything else.
Tdebug_sizes debug_sizes_of(int fd);

// Why an engine of this peak does not fit into the memory available; empty when it does.
std::string memory_refusal(uint64_t peak, std::optional<uint64_t> available);

// What the display options ask of the engine, or why it does not reproduce them: only those
// its output was compared on with objdump's own.
std::string options_refusal(const std::vector<std::string>& options, Tengine_options& asked);

// Why objdump's first line of --version names a version whose rules the engine does not
// follow; empty for 2.40.
std::string version_refusal(std::string_view first_line);

// `program --version`, asked at once and answered when wanted, so that objdump's start (some
// 3 ms) overlaps srcmix's own reading of the machine and the object meanwhile.
class Tversion_question {
 public:
  explicit Tversion_question(const std::string& program);
  // The first line it printed, or empty when it cannot be run, says nothing or fails; death is
  // set to the keyboard signal that ended it, if one did. Waits for it to end; asked once.
  std::string answer(int& death);

 private:
  Tfd out_;
  std::unique_ptr<Tobjdump> objdump_;
};

// The first line that `program --version` prints, as Tversion_question answers it.
std::string objdump_version(const std::string& program, int& death);

// Why input is not an ELF object, or an archive of them, of a machine the engine was verified
// on (x86-64, AArch64); empty when it is.
std::string input_refusal(const char* input);

// The checks before the engine's opening, begun: the choice so far, and objdump asked its
// version where the cheap ones passed.
struct Tengine_check {
  Tengine_choice choice;
  std::unique_ptr<Tversion_question> version;
};

// The cheap checks: mode, display options, input; where they pass, objdump is asked its
// version, which finish_engine_check reads.
Tengine_check begin_engine_check(Tengine_mode mode, const std::string& program,
                                 const std::vector<std::string>& options, const char* input,
                                 bool built);

// The rest, once srcmix knows its CPUs and memory: the memory the DWARF takes against what is
// available (unknown: no bound), then objdump's version; to_open is set where every one passed,
// with nothing opened yet. The engine reads on as many threads as srcmix may use cpus, at most
// most_reading_threads.
Tengine_choice finish_engine_check(Tengine_check check, const char* input, unsigned cpus,
                                   std::optional<uint64_t> available);

// Both steps at once: mode, display options, input, memory, objdump's version.
Tengine_choice check_engine(Tengine_mode mode, const std::string& program,
                            const std::vector<std::string>& options, const char* input, bool built,
                            unsigned cpus, std::optional<uint64_t> available = std::nullopt);

// The engine's opening: an opening that runs out of memory, or that refuses without a word,
// gives no engine and says why, and the run goes on without it.
std::unique_ptr<Tline_engine> open_or_refuse(const Tengine_opener& open, const std::string& input,
                                             const Tengine_options& options, std::string& why);

// The engine for input: the checks of check_engine, then the engine's own opening, which
// reads the object's DWARF.
Tengine_choice choose_engine(Tengine_mode mode, const std::string& program,
                             const std::vector<std::string>& options, const char* input,
                             const Tengine_opener& open,
                             std::optional<uint64_t> available = std::nullopt);
