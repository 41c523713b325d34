// Command line: the settings that options stand in for, and the words of objdump's options.
#include "run/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/objdump_options.h"

namespace {

// Runs an argument list through read_command_line, compares the overrides it yields, then parses
// two of them back into words. The helper puts a program name in front and a null pointer behind,
// as main receives them; argv points into the strings of args, so args must stay alive and unmoved
// through the call.
Tcommand_line read(std::vector<std::string> args) {
  args.insert(args.begin(), "srcmix");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return read_command_line(static_cast<int>(args.size()), argv.data());
}

TEST(CommandLine, OptionsBecomeTheValuesOfTheirSettings) {
  // The object stands between options, so it is found only because getopt permutes argv. The
  // second function name has a comma of its own.
  const Tcommand_line line =
      read({"--function", "f", "-C", "x.o", "--function=g<int, char>(int)", "-M", "it's", "-w",
            "--compact", "-j4", "--engine", "dwarf", "-v"});
  ASSERT_EQ(line.action, Tcommand_line::run) << line.why;
  EXPECT_EQ(line.input, "x.o");
  const Toverrides expected = {
      {"SRCMIX_FUNCTIONS", "f,g<int, char>(int)"},
      {"SRCMIX_OBJDUMP_OPTIONS", "'-C' '-M' 'it'\\''s' '-w'"},
      {"SRCMIX_COMPACT", "1"},
      {"SRCMIX_JOBS", "4"},
      {"SRCMIX_ENGINE", "dwarf"},
      {"SRCMIX_VERBOSE", "1"},
  };
  EXPECT_EQ(line.overrides, expected);
  // Both go back through the settings' own parsers.
  EXPECT_EQ(split_function_names(line.overrides.at("SRCMIX_FUNCTIONS")),
            (std::vector<std::string>{"f", "g<int, char>(int)"}));
  EXPECT_EQ(parse_objdump_options(line.overrides.at("SRCMIX_OBJDUMP_OPTIONS")).words,
            (std::vector<std::string>{"-C", "-M", "it's", "-w"}));
}

}  // namespace
