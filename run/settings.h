// Settings: what the environment sets for a run, every setting beyond the command line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "annotate/window.h"
#include "io/source_finder.h"
#include "run/engine_choice.h"

// Values given on the command line, each standing in for the setting of its name.
using Toverrides = std::map<std::string, std::string, std::less<>>;

struct Tsettings {
  std::string objdump = "objdump";           // OBJDUMP: a name looked up on PATH, or a path
  std::vector<std::string> objdump_options;  // SRCMIX_OBJDUMP_OPTIONS: words after -drl
  std::string options_refused;        // why SRCMIX_OBJDUMP_OPTIONS cannot be used, failing the run
  std::optional<unsigned> jobs;       // SRCMIX_JOBS
  std::optional<std::string> output;  // SRCMIX_OUTPUT: a path, or "-" for the standard output
  bool output_from_environment = false;  // SRCMIX_OUTPUT came from the environment, not -o
  Tsource_finder finder;                 // SRCMIX_PREFIX_MAP and SRCMIX_SOURCE_PATH
  Tblock_style blocks;                   // SRCMIX_CONTEXT, SRCMIX_COMPACT and SRCMIX_BACK_MARK
  bool line_check = true;                // SRCMIX_LINE_CHECK: blocks show the line table's files
  std::string tmp_dir = "/tmp";          // TMPDIR: where the temporary listings and files go
  std::vector<std::string> functions;    // SRCMIX_FUNCTIONS: list only these functions
  bool verbose = false;                  // SRCMIX_VERBOSE: every case a notice counts
  Tengine_mode engine = default_engine_mode;  // SRCMIX_ENGINE: who adds the lines of -l
};

// Reads OBJDUMP, TMPDIR and the SRCMIX_ settings for a run on input, each from overrides when it
// is there, else from the environment; by default the sources are also looked for in input's
// directory. Values that are ignored are described in problems, as are SRCMIX_ variables of
// the environment that srcmix does not know.
Tsettings read_settings(const std::string& input, const Toverrides& overrides,
                        std::vector<std::string>& problems);

// A setting's value from overrides, else from the environment; nullptr when unset or empty.
const char* setting_value(const Toverrides& overrides, const char* name);

// SRCMIX_BACK_MARK when it is set: "function" for marks within a function and file, "listing"
// for the highest line before in the whole listing. Any other value is described in why and
// gives the listing's.
bool back_mark_from_setting(const char* value, std::string& why);

// SRCMIX_FUNCTIONS: names separated by commas outside brackets, so that a demangled name keeps
// the commas of its template arguments and parameters ("f<int, char>(int, long)").
std::vector<std::string> split_function_names(std::string_view text);

// The names of SRCMIX_ variables that srcmix reads.
extern const std::vector<std::string_view> known_settings;

// The known setting nearest to name by edit distance, for a variable srcmix does not know.
std::string_view closest_setting(std::string_view name);

// Levenshtein distance between two texts, counting at most `most` (then most + 1).
size_t edit_distance(std::string_view a, std::string_view b, size_t most = SIZE_MAX);

// SRCMIX_CONTEXT when it is set: a whole number from 0 to most_context. Any other value is
// described in why and gives the default.
uint32_t context_from_setting(const char* value, std::string& why);

// SRCMIX_COMPACT when it is set: 1 for compact blocks, 0 for full ones. Any other value is
// described in why and gives full blocks.
bool compact_from_setting(const char* value, std::string& why);

// SRCMIX_JOBS when it is set: a whole number from 1 on in digits alone, more than most_jobs
// taken as most_jobs; nullopt when it is not set. Any other value (a sign, a blank before or
// after) is reported in why and ignored.
std::optional<unsigned> jobs_from_setting(const char* value, std::string& why);

// The text of --help: the usage, what srcmix does and the settings.
extern const char* const help_text;
