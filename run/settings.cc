// Settings: the environment variables of a run, read once at its start.
#include "run/settings.h"

#include <cstdlib>

#include "io/path.h"
#include "run/jobs.h"

namespace {

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

Tsettings read_settings(const std::string& input, std::vector<std::string>& problems) {
  Tsettings s;
  if (const char* objdump = variable("OBJDUMP")) s.objdump = objdump;
  std::string why;
  s.jobs = jobs_from_setting(variable("SRCMIX_JOBS"), why);
  if (!why.empty()) problems.push_back(why);
  if (const char* map = variable("SRCMIX_PREFIX_MAP"))
    s.finder.rules = parse_prefix_map(map, problems);
  if (const char* check = variable("SRCMIX_LINE_CHECK")) {
    const std::string value = check;
    if (value == "0" || value == "1") {
      s.line_check = value == "1";
    } else {
      problems.push_back("ignoring SRCMIX_LINE_CHECK='" + value + "': not 0 or 1");
    }
  }
  if (const char* path = std::getenv("SRCMIX_SOURCE_PATH")) {
    s.finder.directories = parse_search_path(path);
  } else if (directory_of(input) != ".") {
    s.finder.directories = {directory_of(input)};
  }
  return s;
}

const char* const help_text =
    "Usage: srcmix <file.o>\n"
    "<file.d> will be generated\n"
    "\n"
    "Writes file.d: the listing of objdump -drl of file.o, each line that names a source\n"
    "position followed by that source line with three lines around it.\n"
    "\n"
    "Environment:\n"
    "  SRCMIX_JOBS         objdumps to run at once on parts of the object; 1 runs one objdump\n"
    "                      (default: the CPUs srcmix may use, at most 32)\n"
    "  SRCMIX_PREFIX_MAP   OLD=NEW[:OLD=NEW...]: a source path in the directory OLD is opened\n"
    "                      in NEW, the first matching rule winning, and as it stands when it\n"
    "                      does not open there; write \\: and \\= for a colon or equals sign\n"
    "                      in a path, \\\\ for a backslash\n"
    "  SRCMIX_SOURCE_PATH  DIR[:DIR...]: where a relative source path that does not open is\n"
    "                      looked for (default: the directory of file.o)\n"
    "  SRCMIX_LINE_CHECK   1: a block shows the file that the object's line table names where\n"
    "                      objdump names another for the same line; 0: the file objdump names\n"
    "                      (default: 1)\n"
    "  OBJDUMP             the disassembler to run, a name on PATH or a path (default: objdump)\n"
    "  TMPDIR              where the temporary listing goes (default: /tmp)\n";
