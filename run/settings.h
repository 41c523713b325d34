// Settings: what the environment sets for a run, every setting beyond the command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "io/source_finder.h"

struct Tsettings {
  std::string objdump = "objdump";  // OBJDUMP: a name looked up on PATH, or a path
  std::optional<unsigned> jobs;     // SRCMIX_JOBS
  Tsource_finder finder;            // SRCMIX_PREFIX_MAP and SRCMIX_SOURCE_PATH
  bool line_check = true;           // SRCMIX_LINE_CHECK: blocks show the line table's files
};

// Reads OBJDUMP, SRCMIX_JOBS, SRCMIX_PREFIX_MAP, SRCMIX_SOURCE_PATH and SRCMIX_LINE_CHECK for a
// run on input; by default the sources are also looked for in input's directory. Values that
// are ignored are described in problems.
Tsettings read_settings(const std::string& input, std::vector<std::string>& problems);

// The text of --help: the usage, what srcmix does and the settings.
extern const char* const help_text;
