// Settings: the environment variables of a run, read once at its start.
#include "run/settings.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "io/path.h"
#include "proc/jobs.h"
#include "run/objdump_options.h"

namespace {

// Turns the environment, with command-line values laid over it, into one Tsettings. read_settings
// is the way in: it looks variables up through setting_value and hands the raw text to small
// parsers, which return the parsed value, or the default with a sentence in why. Those sentences
// gather in problems, so a mistyped value costs its setting and not the run; refused objdump
// options get a field of their own. Names from the environment are first checked against
// known_settings for misspellings.
constexpr std::string_view prefix = "SRCMIX_";

// SRCMIX_ variables of the environment that srcmix does not know, each with the nearest name.
void note_unknown_settings(std::vector<std::string>& problems) {
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (!name.starts_with(prefix)) continue;
    if (std::find(known_settings.begin(), known_settings.end(), name) != known_settings.end())
      continue;
    problems.push_back("ignoring " + std::string(name) + ": no such setting; did you mean " +
                       std::string(closest_setting(name)) + "?");
  }
}

bool is_bracket_open(char c) { return c == '(' || c == '<' || c == '[' || c == '{'; }
bool is_bracket_close(char c) { return c == ')' || c == '>' || c == ']' || c == '}'; }

constexpr size_t tmp_name_size = 260;  // a temporary listing's whole name, as the platform had it
constexpr const char* listing_prefix = "srcmix.";

// TMPDIR, but for names that would not have fitted the listing's name buffer, which go to /tmp.
std::string tmp_dir_from(const char* dir) {
  if (dir == nullptr) return "/tmp";
  // The name adds 1 + 7 + 6 + 1 = 15 characters to the directory, so a TMPDIR of 245 characters
  // makes exactly 260 and is kept, while one of 246 goes to /tmp.
  if (std::strlen(dir) + 1 + std::strlen(listing_prefix) + 6 + 1 > tmp_name_size) return "/tmp";
  return dir;
}

// A setting of 0 or 1, or fallback where it is unset or empty; any other value is described in
// why and gives fallback.
bool flag_from_setting(const char* name, const char* value, bool fallback, std::string& why) {
  if (value == nullptr || *value == '\0') return fallback;
  const std::string_view text(value);
  if (text == "0" || text == "1") return text == "1";
  why = std::string("ignoring ") + name + "='" + std::string(text) + "': not 0 or 1";
  return fallback;
}

}  // namespace

// A setting read below must also be listed here, or a user who sets it is told that it does not
// exist. The order matters too: closest_setting starts from the first entry and keeps the earlier
// of two equally near names. OBJDUMP and TMPDIR are absent because only names with the SRCMIX_
// prefix are checked.
const std::vector<std::string_view> known_settings = {
    "SRCMIX_OBJDUMP_OPTIONS", "SRCMIX_JOBS", "SRCMIX_OUTPUT", "SRCMIX_PREFIX_MAP",
    "SRCMIX_SOURCE_PATH", "SRCMIX_CONTEXT", "SRCMIX_COMPACT", "SRCMIX_LINE_CHECK",
    "SRCMIX_FUNCTIONS", "SRCMIX_BACK_MARK", "SRCMIX_VERBOSE", "SRCMIX_ENGINE",
    // Read by the fuzz targets and the benchmark, not by srcmix; no word on them either.
    "SRCMIX_FUZZ_VERBOSE", "SRCMIX_BENCH_LISTING"};

// An override that is present but empty hides the environment: with SRCMIX_JOBS=4 exported and an
// empty override, the result is nullptr, not 4. The pointer returned leads into the map's string
// or the environment itself, so it holds only while neither is changed.
const char* setting_value(const Toverrides& overrides, const char* name) {
  const auto it = overrides.find(std::string_view(name));
  const char* value = it != overrides.end() ? it->second.c_str() : std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

Tsettings read_settings(const std::string& input, const Toverrides& overrides,
                        std::vector<std::string>& problems) {
  note_unknown_settings(problems);
  const auto variable = [&](const char* name) { return setting_value(overrides, name); };
  Tsettings s;
  if (const char* objdump = variable("OBJDUMP")) s.objdump = objdump;
  if (const char* options = variable("SRCMIX_OBJDUMP_OPTIONS")) {
    // The words are taken over even when the parse failed, so options_refused has to be looked at
    // before objdump_options is used.
    Twords parsed = parse_objdump_options(options);
    s.objdump_options = std::move(parsed.words);
    if (!parsed.error.empty())
      s.options_refused =
          std::string("refusing SRCMIX_OBJDUMP_OPTIONS='") + options + "': " + parsed.error;
  }
  s.tmp_dir = tmp_dir_from(variable("TMPDIR"));
  // Each setting gets a why of its own. The parsers in this file write to it only on failure and
  // do not clear it, so one string for several settings would report an earlier failure again
  // under the next.
  std::string why;
  s.jobs = jobs_from_setting(variable("SRCMIX_JOBS"), why);
  if (!why.empty()) problems.push_back(why);
  if (const char* output = variable("SRCMIX_OUTPUT")) {
    s.output = output;
    s.output_from_environment = !overrides.contains("SRCMIX_OUTPUT");
  }
  if (const char* map = variable("SRCMIX_PREFIX_MAP"))
    s.finder.rules = parse_prefix_map(map, problems);
  std::string context_why;
  s.blocks.context = context_from_setting(variable("SRCMIX_CONTEXT"), context_why);
  if (!context_why.empty()) problems.push_back(context_why);
  std::string compact_why;
  s.blocks.compact = compact_from_setting(variable("SRCMIX_COMPACT"), compact_why);
  if (!compact_why.empty()) problems.push_back(compact_why);
  std::string check_why;
  // The default is passed as true here and must agree with the initialiser of line_check;
  // SRCMIX_VERBOSE below passes the field itself instead.
  s.line_check =
      flag_from_setting("SRCMIX_LINE_CHECK", variable("SRCMIX_LINE_CHECK"), true, check_why);
  if (!check_why.empty()) problems.push_back(check_why);
  std::string mark_why;
  s.blocks.back_in_function = back_mark_from_setting(variable("SRCMIX_BACK_MARK"), mark_why);
  if (!mark_why.empty()) problems.push_back(mark_why);
  if (const char* names = variable("SRCMIX_FUNCTIONS")) s.functions = split_function_names(names);
  std::string verbose_why;
  s.verbose =
      flag_from_setting("SRCMIX_VERBOSE", variable("SRCMIX_VERBOSE"), s.verbose, verbose_why);
  if (!verbose_why.empty()) problems.push_back(verbose_why);
  std::string engine_why;
  s.engine = engine_from_setting(variable("SRCMIX_ENGINE"), engine_why);
  if (!engine_why.empty()) problems.push_back(engine_why);
  // Set but empty, it still says: no search directories.
  const auto path_override = overrides.find(std::string_view("SRCMIX_SOURCE_PATH"));
  // Goes round setting_value, which turns an empty value into nullptr: here unset and empty mean
  // different things. Unset falls back to the input's directory below, while an empty value goes
  // to parse_search_path as it is.
  const char* path = path_override != overrides.end() ? path_override->second.c_str()
                                                      : std::getenv("SRCMIX_SOURCE_PATH");
  if (path != nullptr) {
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
    // The bound is tested before the multiplication, so n never exceeds 999 and cannot wrap. In
    // 4294967299 the digits 4, 2 and 9 make 429, the next digit finds that above 99 and the loop
    // stops. Without the test the 32-bit value would wrap to 3 and pass as valid.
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

bool back_mark_from_setting(const char* value, std::string& why) {
  if (value == nullptr || *value == '\0') return false;
  const std::string_view text(value);
  if (text == "function" || text == "listing") return text == "function";
  why = "ignoring SRCMIX_BACK_MARK='" + std::string(text) + "': not function or listing";
  return false;
}

std::vector<std::string> split_function_names(std::string_view text) {
  std::vector<std::string> names;
  int depth = 0;
  size_t start = 0;
  // Runs one step past the end with a comma made up for it, so the last name is closed by the same
  // code as the others.
  for (size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : ',';
    // Depth stays at 0 or above: a closing bracket with nothing open is ignored, so in a>b,c the
    // comma still separates. In f<int, char>,g the first comma is met at depth 1 and kept, the
    // second at depth 0 and splits.
    depth += is_bracket_open(c) ? 1 : is_bracket_close(c) && depth > 0 ? -1 : 0;
    // At the end the name is taken whatever the depth, so the unclosed text f(int,g comes out as
    // one name instead of being lost.
    if (c != ',' || (depth > 0 && i < text.size())) continue;
    std::string_view name = text.substr(start, i - start);
    // Blanks after a comma separate; no symbol's name starts or ends with one.
    while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (!name.empty()) names.emplace_back(name);
    start = i + 1;
  }
  return names;
}

// Keeps one row of the usual table instead of the whole: after step j, row[i] is the distance
// between the first i characters of a and the first j of b. kitten and sitting give 3; with most
// at 1 the result is 2, which says only that the distance is above 1.
size_t edit_distance(std::string_view a, std::string_view b, size_t most) {
  most = std::min(most, SIZE_MAX - 1);  // most + 1 must not wrap
  if (a.size() > b.size()) std::swap(a, b);
  if (b.size() - a.size() > most) return most + 1;
  std::vector<size_t> row(a.size() + 1);
  for (size_t i = 0; i <= a.size(); ++i) row[i] = i;
  for (size_t j = 1; j <= b.size(); ++j) {
    size_t diagonal = row[0];
    row[0] = j;
    size_t best = row[0];
    for (size_t i = 1; i <= a.size(); ++i) {
      const size_t above = row[i];
      // At this point row[i] is still the previous row's value and row[i - 1] already this row's,
      // so the three terms are an insertion, a deletion and a replacement, the last free when the
      // characters match. Running i downwards would break this.
      row[i] = std::min({row[i] + 1, row[i - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
      best = std::min(best, row[i]);
    }
    if (best > most) return most + 1;  // no later row can come back under the bound
  }
  return std::min(row[a.size()], most + 1);
}

std::string_view closest_setting(std::string_view name) {
  std::string_view best = known_settings.front();
  size_t best_distance = SIZE_MAX;
  for (const std::string_view known : known_settings) {
    if (known == "SRCMIX_FUZZ_VERBOSE" || known == "SRCMIX_BENCH_LISTING") continue;
    // The best distance so far is the bound, so a farther name comes back as best_distance + 1 and
    // fails the strict comparison below. An equal distance fails it too.
    const size_t d = edit_distance(name, known, best_distance);
    if (d < best_distance) {
      best = known;
      best_distance = d;
    }
  }
  return best;
}

bool compact_from_setting(const char* value, std::string& why) {
  return flag_from_setting("SRCMIX_COMPACT", value, false, why);
}

std::optional<unsigned> jobs_from_setting(const char* value, std::string& why) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  const char* end = value + std::strlen(value);
  // from_chars takes no blank and no sign; a number too large for it is a large number.
  unsigned long long n = 0;
  // On overflow from_chars leaves n at 0 and puts stop behind the last digit. That is why whole
  // accepts the overflow error, and why n == 0 counts as a bad value only when there was no error:
  // 0 is refused, 99999999999999999999999 becomes most_jobs.
  const auto [stop, error] = std::from_chars(value, end, n);
  const bool whole =
      stop == end && (error == std::errc() || error == std::errc::result_out_of_range);
  if (!whole || (error == std::errc() && n == 0)) {
    why = std::string("ignoring SRCMIX_JOBS='") + value + "': not a whole number from 1 on";
    return std::nullopt;
  }
  if (error == std::errc::result_out_of_range) return most_jobs;
  // The minimum is taken in unsigned long long before narrowing: 4294967300 gives 32, where a cast
  // first would leave 4.
  return static_cast<unsigned>(std::min<unsigned long long>(n, most_jobs));
}

// Defaults and limits are written out by hand here, such as 3 and 0 to 99 for the context and 32
// for the jobs. They have to change together with default_context, most_context and most_jobs.
const char* const help_text =
    "Usage: srcmix <file.o>\n"
    "<file.d> will be generated\n"
    "       srcmix [OPTION]... <file.o>\n"
    "\n"
    "Writes file.d: the listing of objdump -drl of file.o, each line that names a source\n"
    "position followed by that source line with the lines around it. One argument is always\n"
    "the object file, but for -h, --help, -V and --version.\n"
    "\n"
    "Options, each standing in for its setting below:\n"
    "  -o, --output=FILE    SRCMIX_OUTPUT: write the listing to FILE, or - for standard output\n"
    "  -j, --jobs=N         SRCMIX_JOBS\n"
    "  -C, --demangle[=STYLE], -M, --disassembler-options=OPT, -w, --wide, --inlines,\n"
    "      --no-show-raw-insn\n"
    "                       objdump's display options; together they replace\n"
    "                       SRCMIX_OBJDUMP_OPTIONS\n"
    "      --context=N      SRCMIX_CONTEXT (0 to 99)\n"
    "      --compact        SRCMIX_COMPACT=1\n"
    "      --function=SYM   SRCMIX_FUNCTIONS: list only SYM; may be given again\n"
    "      --back-mark=function|listing\n"
    "                       SRCMIX_BACK_MARK\n"
    "      --engine=objdump|dwarf\n"
    "                       SRCMIX_ENGINE\n"
    "  -v, --verbose        SRCMIX_VERBOSE=1\n"
    "  -h, --help           this text;  -V, --version  the version\n"
    "\n"
    "Environment:\n"
    "  SRCMIX_OBJDUMP_OPTIONS\n"
    "                      objdump's display options, added to -drl and split into words as\n"
    "                      a shell splits them: -C, --demangle[=STYLE], -M OPT,\n"
    "                      --disassembler-options=OPT, --[no-]show-raw-insn, -w, --wide,\n"
    "                      --insn-width=N (N from 1 to 64), --inlines (each call site of\n"
    "                      inlined code then gets a block too), short ones also bundled\n"
    "                      (-Cw); any other word fails the run\n"
    "  SRCMIX_FUNCTIONS    SYM[,SYM...]: list only these functions, by mangled or demangled\n"
    "                      name (commas inside brackets belong to the name), each as objdump\n"
    "                      --disassemble=SYM lists it; a name that matches none fails the run\n"
    "  SRCMIX_CONTEXT      lines of context on either side of a source line, 0 to 99\n"
    "                      (default: 3)\n"
    "  SRCMIX_COMPACT      1: each source line once per function; a block shows its line and\n"
    "                      only the context lines not shown since the last function symbol,\n"
    "                      and a call site repeated since the last source line gets no block\n"
    "                      (default: 0)\n"
    "  SRCMIX_BACK_MARK    function: << marks a line not above the highest line of its file\n"
    "                      since the function symbol (a loop's jump back); listing: not above\n"
    "                      the highest line before it in any file (default: listing)\n"
    "  SRCMIX_JOBS         objdumps to run at once on parts of the object, in digits from 1 on\n"
    "                      (more than 32 is 32); 1 runs one objdump (default: the CPUs srcmix\n"
    "                      may run on, within its cgroups' CPU quota, at most 32, fewer when\n"
    "                      their objdumps would not fit into half of the available memory)\n"
    "  MAKEFLAGS           under make -j: the first objdump runs on srcmix's own job, each\n"
    "                      further one on a token of make's jobserver (make 4.3: mark the\n"
    "                      recipe '+'); without a usable jobserver, SRCMIX_JOBS alone counts\n"
    "  SRCMIX_OUTPUT       the annotated listing's path, or - for standard output (default:\n"
    "                      file.d); a make dependency file there is never replaced, and\n"
    "                      replacing the listing of another object is said\n"
    "  SRCMIX_PREFIX_MAP   OLD=NEW[:OLD=NEW...]: a source path in the directory OLD is opened\n"
    "                      in NEW, the first matching rule winning, and as it stands when it\n"
    "                      does not open there; write \\: and \\= for a colon or equals sign\n"
    "                      in a path, \\\\ for a backslash\n"
    "  SRCMIX_SOURCE_PATH  DIR[:DIR...]: where a relative source path that does not open is\n"
    "                      looked for (default: the directory of file.o; set empty: nowhere)\n"
    "  SRCMIX_LINE_CHECK   1: a block shows the file that the object's line table names where\n"
    "                      objdump names another for the same line; 0: the file objdump names\n"
    "                      (default: 1)\n"
    "  SRCMIX_VERBOSE      1: a notice names every case it counts, a line each (default: 0)\n"
    "  SRCMIX_ENGINE       unset: srcmix's own line engine adds the source lines to objdump\n"
    "                      -dr's listing where it can (objdump 2.40, x86-64 or AArch64 ELF\n"
    "                      objects or archives of them, any display option but\n"
    "                      --demangle=STYLE, no SRCMIX_FUNCTIONS), objdump -drl elsewhere;\n"
    "                      objdump: always objdump -drl; dwarf: as unset, and says why where\n"
    "                      the engine cannot be used; the same listing either way\n"
    "  OBJDUMP             the disassembler to run, a name on PATH or a path (default: objdump)\n"
    "  TMPDIR              where the temporary listing goes (default: /tmp)\n"
    "A SRCMIX_ variable srcmix does not know is named, with the nearest it knows.\n";
