// What the user reads: --help, the README and the manual page name every setting srcmix reads
// and every option it takes, and no SRCMIX_ variable that it does not know.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "run/command_line.h"
#include "run/settings.h"
#include "tests/test_util.h"

namespace {

// Read by the fuzz targets and the benchmark, not by srcmix.
bool is_tool_setting(std::string_view name) {
  return name == "SRCMIX_FUZZ_VERBOSE" || name == "SRCMIX_BENCH_LISTING";
}

// Each long option as it is written with a value it takes.
const char* const long_options[] = {
    "--output=x.d",
    "--jobs=2",
    "--demangle",
    "--disassembler-options=intel",
    "--wide",
    "--inlines",
    "--no-show-raw-insn",
    "--context=1",
    "--compact",
    "--function=f",
    "--back-mark=function",
    "--engine=dwarf",
    "--verbose",
    "--help",
    "--version",
};

// The manual page's text with roff's escaped hyphens as plain ones.
std::string manual_page_text() {
  std::string text = read_file(SRCMIX_SOURCE_DIR "/srcmix.1");
  for (size_t at = 0; (at = text.find("\\-", at)) != std::string::npos;) text.erase(at, 1);
  return text;
}

struct Tdocument {
  const char* name;
  std::string text;
};

TEST(Documents, NameEverySettingAndOptionAndNoUnknownSetting) {
  const Tdocument documents[] = {{"--help", help_text},
                                 {"README.md", read_file(SRCMIX_SOURCE_DIR "/README.md")},
                                 {"srcmix.1", manual_page_text()}};
  std::vector<std::string_view> settings{"OBJDUMP", "TMPDIR", "MAKEFLAGS"};
  for (const std::string_view name : known_settings) {
    if (!is_tool_setting(name)) settings.push_back(name);
  }
  for (const Tdocument& d : documents) {
    SCOPED_TRACE(d.name);
    for (const std::string_view name : settings) {
      EXPECT_NE(d.text.find(name), std::string::npos) << name;
    }
    for (const std::string_view word : long_options) {
      const std::string_view option = word.substr(0, word.find('='));
      EXPECT_NE(d.text.find(option), std::string::npos) << option;
    }
    // A misspelt name stands in the examples of the notice on unknown variables; SRCMIX_BENCH
    // and SRCMIX_STATIC_LIBS are the build's options, for the benchmarks and the linking.
    const std::regex variable("SRCMIX_[A-Z_]*[A-Z]");
    for (auto it = std::sregex_iterator(d.text.begin(), d.text.end(), variable);
         it != std::sregex_iterator(); ++it) {
      const std::string name = it->str();
      if (name == "SRCMIX_CONTXT" || name == "SRCMIX_BENCH" || name == "SRCMIX_STATIC_LIBS") {
        continue;
      }
      EXPECT_NE(std::find(settings.begin(), settings.end(), name), settings.end()) << name;
    }
  }
}

// The options the documents are checked for are ones the command line takes.
TEST(Documents, TheOptionsCheckedAreTaken) {
  for (const char* option : long_options) {
    SCOPED_TRACE(option);
    std::vector<std::string> words{"srcmix", option, "prog.o"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    const Tcommand_line line = read_command_line(static_cast<int>(argv.size()), argv.data());
    EXPECT_NE(line.action, Tcommand_line::refused) << line.why;
    EXPECT_NE(line.action, Tcommand_line::usage);
  }
}

}  // namespace
