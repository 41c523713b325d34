// Settings: what the environment sets for a run, every setting beyond the command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "io/source_finder.h"

struct Tsettings {
  std::string objdump = "objdump";    // OBJDUMP: a name looked up on PATH, or a path
  std::optional<unsigned> jobs;       // SRCMIX_JOBS
  std::optional<std::string> output;  // SRCMIX_OUTPUT: a path, or "-" for the standard output
  Tsource_finder finder;              // SRCMIX_PREFIX_MAP and SRCMIX_SOURCE_PATH
};

// Reads OBJDUMP, SRCMIX_JOBS, SRCMIX_OUTPUT, SRCMIX_PREFIX_MAP and SRCMIX_SOURCE_PATH for a run on
// input; by default the sources are also looked for in input's directory. Values that are ignored
// are described in problems.
Tsettings read_settings(const std::string& input, std::vector<std::string>& problems);

// The text of --help: the usage, what srcmix does and the settings.
extern const char* const help_text;
