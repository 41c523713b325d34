// The command line end to end: each option against its setting, the GNU style of options, the
// one argument that is always a path, and SRCMIX_ variables that srcmix does not know.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// Two functions, a loop's jump back in the first and another file between.
const char* const listing =
    "\nprog.o:     file format elf64-x86-64\n\n\nDisassembly of section .text:\n\n"
    "0000000000000000 <f>:\nf():\ns.c:5\n   0:\tnop\nt.c:2\n   1:\tnop\ns.c:6\n   2:\tnop\n"
    "s.c:4\n   3:\tjmp 0\n\n0000000000000010 <g>:\ng():\ns.c:3\n  10:\tret\n";

struct CommandLineEndToEnd : ::testing::Test {
  Tdir dir;
  void SetUp() override {
    write_file(dir.file("s.c"), "int a;\nint b;\nint c;\nint d;\nint e;\nint f;\nint g;\n");
    write_file(dir.file("t.c"), "int x;\nint y;\n");
    write_file(dir.file("prog.o"), "object");
    install_fake_objdump(dir, listing);
  }
  void TearDown() override { EXPECT_TRUE(dir_entries(dir.file("tmp")).empty()); }
  // What a run leaves: its status, streams, objdump's words and the listing at `output`.
  struct Tresult {
    Tchild child;
    std::string args, listing;
  };
  Tresult run(const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& output = "prog.d") {
    for (const char* old : {"bin/args", "prog.d"}) std::filesystem::remove(dir.file(old));
    std::filesystem::remove(dir.file(output));
    Tresult r{run_srcmix_in(dir, args, env), {}, {}};
    EXPECT_TRUE(r.child.exited);
    if (file_exists(dir.file("bin/args"))) r.args = read_file(dir.file("bin/args"));
    if (file_exists(dir.file(output))) r.listing = read_file(dir.file(output));
    return r;
  }
};

// Each option gives what its setting gives, and wins over the setting in the environment.
TEST_F(CommandLineEndToEnd, EachOptionGivesWhatItsSettingGives) {
  const struct {
    std::vector<std::string> options;
    std::string setting;
    const char* output = "prog.d";
    bool changes = true;  // the run differs from one without either
  } cases[] = {
      {{"-o", "out.lst"}, "SRCMIX_OUTPUT=out.lst", "out.lst", false},
      {{"--output=out.lst"}, "SRCMIX_OUTPUT=out.lst", "out.lst", false},
      {{"-j", "1"}, "SRCMIX_JOBS=1", "prog.d", false},
      {{"--jobs=3"}, "SRCMIX_JOBS=3", "prog.d", false},
      {{"-C"}, "SRCMIX_OBJDUMP_OPTIONS=-C"},
      {{"--demangle=gnu-v3"}, "SRCMIX_OBJDUMP_OPTIONS=--demangle=gnu-v3"},
      {{"-M", "intel syntax"}, "SRCMIX_OBJDUMP_OPTIONS=-M 'intel syntax'"},
      {{"--inlines", "--no-show-raw-insn", "-w"},
       "SRCMIX_OBJDUMP_OPTIONS=--inlines --no-show-raw-insn -w"},
      {{"--context", "1"}, "SRCMIX_CONTEXT=1"},
      {{"--compact"}, "SRCMIX_COMPACT=1"},
      {{"--back-mark=function"}, "SRCMIX_BACK_MARK=function"},
      {{"--function=g(int, long)"}, "SRCMIX_FUNCTIONS=g(int, long)"},
      {{"-v"}, "SRCMIX_VERBOSE=1", "prog.d", false},
  };
  const Tresult plain = run({"prog.o"}, {});
  ASSERT_EQ(plain.child.status, 0) << plain.child.err;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    std::vector<std::string> args = c.options;
    args.push_back("prog.o");
    const Tresult by_option = run(args, {}, c.output);
    const Tresult by_setting = run({"prog.o"}, {c.setting}, c.output);
    EXPECT_EQ(by_option.child.status, 0) << by_option.child.err;
    EXPECT_EQ(by_option.child.err, by_setting.child.err);
    EXPECT_EQ(by_option.child.out, "");
    EXPECT_EQ(by_option.args, by_setting.args);
    EXPECT_EQ(by_option.listing, by_setting.listing);
    EXPECT_NE(by_option.listing, "");
    EXPECT_EQ(file_exists(dir.file("prog.d")), std::string(c.output) == "prog.d");
    if (c.changes) {
      EXPECT_TRUE(by_option.args != plain.args || by_option.listing != plain.listing);
    }
    // The option wins over its setting: a setting of another value changes nothing.
    const std::string name = c.setting.substr(0, c.setting.find('='));
    const Tresult both = run(args,
                             {name == "SRCMIX_OUTPUT"            ? name + "=elsewhere.lst"
                              : name == "SRCMIX_OBJDUMP_OPTIONS" ? name + "=--wide"
                              : name == "SRCMIX_FUNCTIONS"       ? name + "=main"
                              : name == "SRCMIX_BACK_MARK"       ? name + "=listing"
                                                                 : name + "=0"},
                             c.output);
    EXPECT_EQ(both.args, by_option.args);
    EXPECT_EQ(both.listing, by_option.listing);
    EXPECT_FALSE(file_exists(dir.file("elsewhere.lst")));
  }
  // The function back mark: s.c:4 goes back within f, s.c:3 starts g afresh; t.c has its own.
  const Tresult marks = run({"--back-mark", "function", "prog.o"}, {});
  EXPECT_NE(marks.listing.find("#; <<[ 00004 ] (\"s.c\")"), std::string::npos);
  EXPECT_NE(marks.listing.find("#;   [ 00003 ] (\"s.c\")"), std::string::npos);
  EXPECT_NE(plain.listing.find("#; <<[ 00003 ] (\"s.c\")"), std::string::npos);
}

// Options in the GNU style: bundled, with their values joined or apart, before or after the
// file, and "--" before a file that starts with '-'.
TEST_F(CommandLineEndToEnd, OptionsInTheGnuStyle) {
  write_file(dir.file("-x.o"), "object");
  const struct {
    std::vector<std::string> args;
    std::string words;  // objdump's after -drl
    const char* output;
  } cases[] = {
      {{"-Cw", "prog.o"}, "-C\n-w\n--\nprog.o\n", "prog.d"},
      {{"-CMintel", "prog.o"}, "-C\n-M\nintel\n--\nprog.o\n", "prog.d"},
      {{"-wo-", "prog.o"}, "-w\n--\nprog.o\n", nullptr},
      {{"prog.o", "-ocopy.lst"}, "--\nprog.o\n", "copy.lst"},
      {{"--compact", "--", "-x.o"}, "--\n-x.o\n", "-x.d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    const Tresult r = run(c.args, {}, c.output != nullptr ? c.output : "none");
    EXPECT_EQ(r.child.status, 0) << r.child.err;
    EXPECT_EQ(r.child.err, "");
    EXPECT_EQ(r.args, "-drl\n" + c.words);
    if (c.output != nullptr) {
      EXPECT_NE(r.listing, "");
    } else {
      EXPECT_EQ(r.child.out.rfind("\nprog.o:", 0), 0u);
    }
  }
}

// A wrong command line gives the usage and the reason on standard error, status 2, and runs
// nothing.
TEST_F(CommandLineEndToEnd, AWrongCommandLineGivesTheUsageAndTheReason) {
  const struct {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"--frobnicate", "prog.o"}, "unknown option '--frobnicate'"},
      {{"-Cx", "prog.o"}, "unknown option '-x'"},
      {{"prog.o", "-o"}, "'-o' needs a value"},
      {{"prog.o", "--context"}, "'--context' needs a value"},
      {{"--compact=1", "prog.o"}, "'--compact' takes no value"},
      {{"-j", "0", "prog.o"}, "'-j' takes a whole number from 1 on, not '0'"},
      {{"--context=x", "prog.o"}, "'--context' takes a whole number from 0 to 99, not 'x'"},
      {{"--back-mark=loop", "prog.o"}, "'--back-mark' takes function or listing, not 'loop'"},
      {{"--engine=foo", "prog.o"}, "'--engine' takes objdump or dwarf, not 'foo'"},
      {{"-o", "", "prog.o"}, "'-o' needs a value"},
      {{"-C", "-w"}, "no object file named"},
      {{"-C", "prog.o", "other.o"}, "one object file at a time, not 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const Tresult r = run(c.args, {});
    EXPECT_EQ(r.child.status, 2);
    EXPECT_EQ(r.child.out, "");
    EXPECT_EQ(r.child.err, std::string("Usage: srcmix [OPTION]... <file.o>\nsrcmix: ") + c.reason +
                               " (srcmix --help lists the options)\n");
    EXPECT_EQ(r.args, "");
  }
}

// One argument is the object's path whatever it looks like, but for help and version.
TEST_F(CommandLineEndToEnd, OneArgumentIsAPath) {
  const struct {
    const char* input;
    const char* output;
  } paths[] = {{"-x.o", "-x.d"}, {"--verbose", "--verbose.d"}, {"-C", "-C.d"}};
  for (const auto& p : paths) {
    SCOPED_TRACE(p.input);
    write_file(dir.file(p.input), "object");
    const Tresult r = run({p.input}, {}, p.output);
    EXPECT_EQ(r.child.status, 0) << r.child.err;
    EXPECT_EQ(r.args, std::string("-drl\n--\n") + p.input + "\n");
    EXPECT_NE(r.listing, "");
  }
  for (const char* help : {"-h", "--help"}) {
    const Tresult r = run({help}, {});
    EXPECT_EQ(r.child.status, 0);
    EXPECT_EQ(r.child.out.rfind("Usage: srcmix <file.o>\n", 0), 0u);
  }
  for (const char* version : {"-V", "--version"}) {
    EXPECT_EQ(run({version}, {}).child.out.rfind("srcmix ", 0), 0u);
  }
}

// A SRCMIX_ variable that srcmix does not know is named with the nearest it knows, and the run
// goes on.
TEST_F(CommandLineEndToEnd, AnUnknownSettingIsNamedWithTheNearest) {
  const Tresult r = run({"prog.o"}, {"SRCMIX_CONTXT=2", "SRCMIX_FUNCTION=f", "SRCMIXED=1"});
  EXPECT_EQ(r.child.status, 0);
  const std::string err = r.child.err;
  EXPECT_NE(err.find("srcmix: ignoring SRCMIX_CONTXT: no such setting; did you mean "
                     "SRCMIX_CONTEXT?\n"),
            std::string::npos);
  EXPECT_NE(err.find("srcmix: ignoring SRCMIX_FUNCTION: no such setting; did you mean "
                     "SRCMIX_FUNCTIONS?\n"),
            std::string::npos);
  EXPECT_EQ(split_lines(err).size(), 3u) << err;
  EXPECT_EQ(r.listing, run({"prog.o"}, {}).listing);
}

// An exported SRCMIX_OUTPUT writes every run to one file: replacing the listing of another
// object there is said, a listing of the same object or an output named by -o is not.
TEST_F(CommandLineEndToEnd, AnOutputOfTheEnvironmentThatHeldAnotherListingIsSaid) {
  install_objdump_script(
      dir, "for f; do :; done\nprintf '\\n%s:     file format elf64-x86-64\\n' \"$f\"\n");
  write_file(dir.file("other.o"), "object");
  const std::vector<std::string> env{"SRCMIX_OUTPUT=out.lst"};
  EXPECT_EQ(run_srcmix_in(dir, {"prog.o"}, env).err, "");
  EXPECT_EQ(run_srcmix_in(dir, {"./prog.o"}, env).err, "");
  const Tchild other = run_srcmix_in(dir, {"other.o"}, env);
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(other.err,
            "srcmix: SRCMIX_OUTPUT='out.lst' held the listing of './prog.o', now that of "
            "'other.o'\n");
  EXPECT_EQ(read_file(dir.file("out.lst")), "\nother.o:     file format elf64-x86-64\n\n");
  EXPECT_EQ(run_srcmix_in(dir, {"-o", "out.lst", "prog.o"}).err, "");
}

}  // namespace
