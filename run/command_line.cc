// Command line: getopt_long over the options, each turned into its setting's value.
#include "run/command_line.h"

#include <getopt.h>

#include <cstring>
#include <string_view>

namespace {

// Options that have no short form, numbered past every character.
enum : int {
  opt_inlines = 256,
  opt_no_raw,
  opt_context,
  opt_compact,
  opt_function,
  opt_engine,
  opt_back_mark,
  opt_demangle,
  opt_wide,
};

constexpr const char* short_options = ":o:j:CM:wvhV";

const option long_options[] = {
    {"output", required_argument, nullptr, 'o'},
    {"jobs", required_argument, nullptr, 'j'},
    {"demangle", optional_argument, nullptr, opt_demangle},
    {"disassembler-options", required_argument, nullptr, 'M'},
    {"inlines", no_argument, nullptr, opt_inlines},
    {"no-show-raw-insn", no_argument, nullptr, opt_no_raw},
    {"wide", no_argument, nullptr, opt_wide},
    {"context", required_argument, nullptr, opt_context},
    {"compact", no_argument, nullptr, opt_compact},
    {"function", required_argument, nullptr, opt_function},
    {"engine", required_argument, nullptr, opt_engine},
    {"back-mark", required_argument, nullptr, opt_back_mark},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The option as the user wrote it, for a reason line: "-j" or "--jobs".
std::string option_name(int code, int long_index) {
  if (long_index >= 0) return std::string("--") + long_options[long_index].name;
  return std::string("-") + static_cast<char>(code);
}

// What a setting's parser says of an option's value, from its "ignoring NAME='v': not WHAT".
std::string refusal_of(const std::string& option, const char* value, const std::string& why) {
  std::string_view what = why;
  if (const size_t colon = what.find("': "); colon != std::string_view::npos)
    what.remove_prefix(colon + 3);
  if (what.starts_with("not ")) what.remove_prefix(4);
  return "'" + option + "' takes " + std::string(what) + ", not '" + value + "'";
}

// Reads the options into line; false with line.why set for one that cannot be used.
struct Treader {
  Tcommand_line& line;
  std::vector<std::string> display;  // objdump's words, in their order
  std::string functions;

  bool take(int code, int long_index, const char* value) {
    const std::string name = option_name(code, long_index);
    if (value != nullptr && *value == '\0') return refuse("'" + name + "' needs a value");
    std::string why;
    switch (code) {
      case 'o':
        line.overrides["SRCMIX_OUTPUT"] = value;
        return true;
      case 'j':
        jobs_from_setting(value, why);
        return set(name, "SRCMIX_JOBS", value, why);
      case opt_context:
        context_from_setting(value, why);
        return set(name, "SRCMIX_CONTEXT", value, why);
      case opt_back_mark:
        back_mark_from_setting(value, why);
        return set(name, "SRCMIX_BACK_MARK", value, why);
      case opt_engine:
        engine_from_setting(value, why);
        return set(name, "SRCMIX_ENGINE", value, why);
      case opt_compact:
        // Built whole: gcc 12 at -O3 warns falsely of a literal assigned here (-Wrestrict).
        line.overrides["SRCMIX_COMPACT"] = std::string(1, '1');
        return true;
      case 'v':
        line.overrides["SRCMIX_VERBOSE"] = std::string(1, '1');
        return true;
      case opt_function:
        if (!functions.empty()) functions += ',';
        functions += value;
        line.overrides["SRCMIX_FUNCTIONS"] = functions;
        return true;
      case 'M':
        display.insert(display.end(), {"-M", value});
        return true;
      case 'C':
        display.emplace_back("-C");
        return true;
      case opt_demangle:
        display.push_back(value != nullptr ? std::string("--demangle=") + value : "--demangle");
        return true;
      case 'w':
      case opt_wide:
        display.emplace_back("-w");
        return true;
      case opt_inlines:
        display.emplace_back("--inlines");
        return true;
      case opt_no_raw:
        display.emplace_back("--no-show-raw-insn");
        return true;
      default:
        return false;
    }
  }

  bool set(const std::string& option, const char* setting, const char* value,
           const std::string& why) {
    if (!why.empty()) return refuse(refusal_of(option, value, why));
    line.overrides[setting] = value;
    return true;
  }

  bool refuse(std::string why) {
    line.action = Tcommand_line::refused;
    line.why = std::move(why);
    return false;
  }
};

// The option that getopt could not take: unknown, without its value, or with one it takes
// not. A long option's word is the one getopt has just stepped over; a short option may stand
// inside a bundle, so it is known only by its character.
std::string unusable_option(int code, char** argv, int next) {
  const std::string_view word = next > 0 ? argv[next - 1] : "";
  const bool long_word = word.starts_with("--") && (optopt == 0 || optopt > 255 || code == ':' ||
                                                    word.find('=') != std::string_view::npos);
  const std::string name = long_word ? std::string(word.substr(0, word.find('=')))
                                     : std::string("-") + static_cast<char>(optopt);
  if (code == ':') return "'" + name + "' needs a value";
  if (long_word && optopt != 0) return "'" + name + "' takes no value";
  return "unknown option '" + name + "'";
}

}  // namespace

std::string quoted_words(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& w : words) {
    if (!text.empty()) text += ' ';
    text += '\'';
    for (const char c : w) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += '\'';
  }
  return text;
}

Tcommand_line read_command_line(int argc, char** argv) {
  Tcommand_line line;
  if (argc < 2) return line.action = Tcommand_line::usage, line;
  if (argc == 2) {
    const std::string_view only = argv[1];
    if (only == "-h" || only == "--help") line.action = Tcommand_line::help;
    if (only == "-V" || only == "--version") line.action = Tcommand_line::version;
    line.input = argv[1];
    return line;
  }
  Treader reader{line, {}, {}};
  optind = 0;  // a fresh start, also for a second call in one process
  opterr = 0;
  for (;;) {
    int long_index = -1;
    const int code = getopt_long(argc, argv, short_options, long_options, &long_index);
    if (code == -1) break;
    if (code == 'h' || code == 'V') {
      line.action = code == 'h' ? Tcommand_line::help : Tcommand_line::version;
      return line;
    }
    if (code == '?' || code == ':') {
      reader.refuse(unusable_option(code, argv, optind));
      return line;
    }
    if (!reader.take(code, long_index, optarg)) return line;
  }
  if (!reader.display.empty())
    line.overrides["SRCMIX_OBJDUMP_OPTIONS"] = quoted_words(reader.display);
  const int files = argc - optind;
  // Without options, a wrong count of files is the plain usage, as it always was.
  if (files != 1 && optind == 1) return line.action = Tcommand_line::usage, line;
  if (files != 1) {
    reader.refuse(files == 0 ? "no object file named"
                             : "one object file at a time, not " + std::to_string(files));
    return line;
  }
  line.input = argv[optind];
  return line;
}
