// Settings: what the environment sets for a run, every setting beyond the command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "annotate/window.h"
#include "io/source_finder.h"
#include "run/engine_choice.h"

struct Tsettings {
  std::string objdump = "objdump";           // OBJDUMP: a name looked up on PATH, or a path
  std::vector<std::string> objdump_options;  // SRCMIX_OBJDUMP_OPTIONS: words after -drl
  std::string options_refused;        // why SRCMIX_OBJDUMP_OPTIONS cannot be used, failing the run
  std::optional<unsigned> jobs;       // SRCMIX_JOBS
  std::optional<std::string> output;  // SRCMIX_OUTPUT: a path, or "-" for the standard output
  Tsource_finder finder;              // SRCMIX_PREFIX_MAP and SRCMIX_SOURCE_PATH
  Tblock_style blocks;                // SRCMIX_CONTEXT and SRCMIX_COMPACT
  bool line_check = true;             // SRCMIX_LINE_CHECK: blocks show the line table's files
  std::string tmp_dir = "/tmp";       // TMPDIR: where the temporary listings and files go
  Tengine_mode engine = Tengine_mode::automatic;  // SRCMIX_ENGINE: who adds the lines of -l
};

// Reads OBJDUMP, SRCMIX_OBJDUMP_OPTIONS, SRCMIX_JOBS, SRCMIX_OUTPUT, SRCMIX_PREFIX_MAP,
// SRCMIX_SOURCE_PATH, SRCMIX_CONTEXT, SRCMIX_COMPACT, SRCMIX_LINE_CHECK, SRCMIX_ENGINE and TMPDIR
// for a run on input; by default the sources are also looked for in input's directory. Values that
// are ignored are described in problems.
Tsettings read_settings(const std::string& input, std::vector<std::string>& problems);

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
