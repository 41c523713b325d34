// Settings: the environment variables of a run, read once at its start.
#include "run/settings.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "io/path.h"
#include "proc/jobs.h"
#include "run/objdump_options.h"

namespace {

constexpr size_t tmp_name_size = 260;  // a temporary listing's whole name, as the platform had it
constexpr const char* listing_prefix = "srcmix.";

const char* variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// TMPDIR, but for names that would not have fitted the listing's name buffer, which go to /tmp.
std::string tmp_dir_from(const char* dir) {
  if (dir == nullptr) return "/tmp";
  if (std::strlen(dir) + 1 + std::strlen(listing_prefix) + 6 + 1 > tmp_name_size) return "/tmp";
  return dir;
}

}  // namespace

Tsettings read_settings(const std::string& input, std::vector<std::string>& problems) {
  Tsettings s;
  if (const char* objdump = variable("OBJDUMP")) s.objdump = objdump;
  if (const char* options = variable("SRCMIX_OBJDUMP_OPTIONS")) {
    Twords parsed = parse_objdump_options(options);
    s.objdump_options = std::move(parsed.words);
    if (!parsed.error.empty())
      s.options_refused =
          std::string("refusing SRCMIX_OBJDUMP_OPTIONS='") + options + "': " + parsed.error;
  }
  s.tmp_dir = tmp_dir_from(variable("TMPDIR"));
  std::string why;
  s.jobs = jobs_from_setting(variable("SRCMIX_JOBS"), why);
  if (!why.empty()) problems.push_back(why);
  if (const char* output = variable("SRCMIX_OUTPUT")) s.output = output;
  if (const char* map = variable("SRCMIX_PREFIX_MAP"))
    s.finder.rules = parse_prefix_map(map, problems);
  std::string context_why;
  s.blocks.context = context_from_setting(variable("SRCMIX_CONTEXT"), context_why);
  if (!context_why.empty()) problems.push_back(context_why);
  std::string compact_why;
  s.blocks.compact = compact_from_setting(variable("SRCMIX_COMPACT"), compact_why);
  if (!compact_why.empty()) problems.push_back(compact_why);
  if (const char* check = variable("SRCMIX_LINE_CHECK")) {
    const std::string value = check;
    if (value == "0" || value == "1") {
      s.line_check = value == "1";
    } else {
      problems.push_back("ignoring SRCMIX_LINE_CHECK='" + value + "': not 0 or 1");
    }
  }
  std::string engine_why;
  s.engine = engine_from_setting(variable("SRCMIX_ENGINE"), engine_why);
  if (!engine_why.empty()) problems.push_back(engine_why);
  if (const char* path = std::getenv("SRCMIX_SOURCE_PATH")) {
    s.finder.directories = parse_search_path(path);
  } else if (directory_of(input) != ".") {
    s.finder.directories = {directory_of(input)};
  }
  return s;
}

uint32_t context_from_setting(const char* value, std::string& why) {
  if (value == nullptr || *value == '\0') return default_context;
  const std::string_view text(value);
  uint32_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9' || n > most_context) {
      n = most_context + 1;
      break;
    }
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n <= most_context) return n;
  why = "ignoring SRCMIX_CONTEXT='" + std::string(text) + "': not a whole number from 0 to " +
        std::to_string(most_context);
  return default_context;
}

bool compact_from_setting(const char* value, std::string& why) {
  if (value == nullptr || *value == '\0') return false;
  const std::string_view text(value);
  if (text == "0" || text == "1") return text == "1";
  why = "ignoring SRCMIX_COMPACT='" + std::string(text) + "': not 0 or 1";
  return false;
}

std::optional<unsigned> jobs_from_setting(const char* value, std::string& why) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  const char* end = value + std::strlen(value);
  // from_chars takes no blank and no sign; a number too large for it is a large number.
  unsigned long long n = 0;
  const auto [stop, error] = std::from_chars(value, end, n);
  const bool whole =
      stop == end && (error == std::errc() || error == std::errc::result_out_of_range);
  if (!whole || (error == std::errc() && n == 0)) {
    why = std::string("ignoring SRCMIX_JOBS='") + value + "': not a whole number from 1 on";
    return std::nullopt;
  }
  if (error == std::errc::result_out_of_range) return most_jobs;
  return static_cast<unsigned>(std::min<unsigned long long>(n, most_jobs));
}

const char* const help_text =
    "Usage: srcmix <file.o>\n"
    "<file.d> will be generated\n"
    "\n"
    "Writes file.d: the listing of objdump -drl of file.o, each line that names a source\n"
    "position followed by that source line with the lines around it.\n"
    "\n"
    "Environment:\n"
    "  SRCMIX_OBJDUMP_OPTIONS\n"
    "                      objdump's display options, added to -drl and split into words as\n"
    "                      a shell splits them: -C, --demangle[=STYLE], -M OPT,\n"
    "                      --disassembler-options=OPT, --[no-]show-raw-insn, -w, --wide,\n"
    "                      --insn-width=N, --inlines (each call site of inlined code then\n"
    "                      gets a block too); any other word fails the run\n"
    "  SRCMIX_CONTEXT      lines of context on either side of a source line, 0 to 99\n"
    "                      (default: 3)\n"
    "  SRCMIX_COMPACT      1: each source line once per function; a block shows its line and\n"
    "                      only the context lines not shown since the last function line\n"
    "  SRCMIX_JOBS         objdumps to run at once on parts of the object; 1 runs one objdump\n"
    "                      (default: the CPUs srcmix may use, at most 32, fewer when their\n"
    "                      objdumps would not fit into half of the available memory)\n"
    "  MAKEFLAGS           under make -j: the first objdump runs on srcmix's own job, each\n"
    "                      further one on a token of make's jobserver (make 4.3: mark the\n"
    "                      recipe '+'); without a usable jobserver, SRCMIX_JOBS alone counts\n"
    "  SRCMIX_OUTPUT       the annotated listing's path, or - for standard output (default:\n"
    "                      file.d); a make dependency file there is never replaced\n"
    "  SRCMIX_PREFIX_MAP   OLD=NEW[:OLD=NEW...]: a source path in the directory OLD is opened\n"
    "                      in NEW, the first matching rule winning, and as it stands when it\n"
    "                      does not open there; write \\: and \\= for a colon or equals sign\n"
    "                      in a path, \\\\ for a backslash\n"
    "  SRCMIX_SOURCE_PATH  DIR[:DIR...]: where a relative source path that does not open is\n"
    "                      looked for (default: the directory of file.o)\n"
    "  SRCMIX_LINE_CHECK   1: a block shows the file that the object's line table names where\n"
    "                      objdump names another for the same line; 0: the file objdump names\n"
    "                      (default: 1)\n"
    "  SRCMIX_ENGINE       objdump: objdump -drl adds the source lines, as it always did;\n"
    "                      dwarf: srcmix's own line engine adds them to objdump -dr's listing,\n"
    "                      saying why where it cannot; unset: the engine wherever it can be used\n"
    "                      (objdump 2.40, x86-64 or AArch64 ELF, any display option but\n"
    "                      --no-show-raw-insn and --demangle=STYLE), the same listing either way\n"
    "  OBJDUMP             the disassembler to run, a name on PATH or a path (default: objdump)\n"
    "  TMPDIR              where the temporary listing goes (default: /tmp)\n";
