// objdump options: words split as a shell splits them, display options kept, the rest refused.
#include "run/objdump_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Twordlist = std::vector<std::string>;

TEST(SplitWords, QuotesAndBackslashesAsAShellReadsThem) {
  // The texts carry C++ escapes on top of the shell's. In the long double-quoted case the
  // backslash goes before a quote, a backslash, $ and a backquote, but stays before f. Quoted and
  // bare pieces that touch form one word, so 'it'"'"'s' gives it's, and a lone '' still counts as
  // a word. $HOME, `id` and *.o come back unexpanded.
  const struct {
    const char* text;
    Twordlist words;
  } cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"  -C\t-w \n--inlines ", {"-C", "-w", "--inlines"}},
      {"-M 'intel syntax'", {"-M", "intel syntax"}},
      {"'a \"b\" \\c'", {"a \"b\" \\c"}},
      {"\"a\\\"b\\\\c\\$d\\`e\\f 'g'\"", {"a\"b\\c$d`e\\f 'g'"}},
      {"a\\ b \\'c\\\"", {"a b", "'c\""}},
      {"'' \"\"", {"", ""}},
      {"a''b \"x\"'y'z", {"ab", "xyz"}},
      {"'it'\"'\"'s'", {"it's"}},
      {"a\\\nb \\\n c", {"ab", "c"}},
      {"\"a\\\nb\"", {"ab"}},
      {"end\\", {"end\\"}},
      {"$HOME `id` *.o", {"$HOME", "`id`", "*.o"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Twords split = split_words(c.text);
    // The error is checked too, since an unclosed quote would also give an empty word list.
    EXPECT_EQ(split.error, "");
    EXPECT_EQ(split.words, c.words);
  }
}

TEST(SplitWords, AQuoteThatIsNotClosed) {
  // In the third case the last quote is escaped and so closes nothing. In the fourth the single
  // quotes are closed, and the double quote that follows takes the last ' as plain text, so the
  // double one is reported.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"-M 'intel", "a ' quote is not closed"},
      {"-C \"abc", "a \" quote is not closed"},
      {"\"a\\\"", "a \" quote is not closed"},
      {"'a'\"'b", "a \" quote is not closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Twords split = split_words(c.text);
    EXPECT_EQ(split.error, c.error);
    // In the second case -C was already split off before the bad quote, yet no words come back: an
    // error gives up the whole setting.
    EXPECT_TRUE(split.words.empty());
  }
}

TEST(ObjdumpOptions, DisplayOptionsArePassedAsWritten) {
  // An option and its value stay as they were written, in one word or two; only the shell quotes
  // and the bundles are undone. For "-wM intel" the bundle ends in M with nothing after it, so -M
  // is passed alone and takes intel from the next word. The width 64 is the largest one accepted.
  const struct {
    const char* text;
    Twordlist words;
  } cases[] = {
      {"-C", {"-C"}},
      {"--demangle --demangle=gnu-v3 --demangle=rust",
       {"--demangle", "--demangle=gnu-v3", "--demangle=rust"}},
      {"-M intel -Mintel,x86-64", {"-M", "intel", "-Mintel,x86-64"}},
      {"--disassembler-options=intel --disassembler-options att",
       {"--disassembler-options=intel", "--disassembler-options", "att"}},
      {"--no-show-raw-insn --show-raw-insn", {"--no-show-raw-insn", "--show-raw-insn"}},
      {"-w --wide", {"-w", "--wide"}},
      {"--insn-width=12 --insn-width 4 --insn-width=64",
       {"--insn-width=12", "--insn-width", "4", "--insn-width=64"}},
      {"--inlines", {"--inlines"}},
      {"'-C' \"--inlines\"", {"-C", "--inlines"}},
      // Bundled short options, one a word; -M takes the bundle's rest or the next word.
      {"-Cw", {"-C", "-w"}},
      {"-wCw", {"-w", "-C", "-w"}},
      {"-CMintel", {"-C", "-Mintel"}},
      {"-wM intel", {"-w", "-M", "intel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Twords options = parse_objdump_options(c.text);
    // An empty error comes first, so that a refused option shows its reason when the test fails.
    EXPECT_EQ(options.error, "");
    EXPECT_EQ(options.words, c.words);
  }
}

TEST(ObjdumpOptions, AnythingElseIsRefusedByName) {
  // This text repeats the list of options in objdump_options.cc word for word, so a change to that
  // list must be made here too.
  const std::string not_display =
      " is not a display option srcmix passes to objdump (-C, --demangle[=STYLE], -M OPT, "
      "--disassembler-options=OPT, --[no-]show-raw-insn, -w, --wide, --insn-width=N, --inlines)";
  // The message shows which path refused the word. "-S" is refused whole, while "-Cl" starts like
  // a bundle and so names the letter -l as well. "-CM" unbundles to -C and -M and fails for want
  // of a value. "--demangle auto" fails on auto, because the bare option takes no next word. A
  // width given as a separate word is reported in the joined form, and 10000000 is turned down by
  // its length before any number is computed.
  const struct {
    const char* text;
    std::string error;
  } cases[] = {
      {"-C --disassemble=main", "'--disassemble=main'" + not_display},
      {"-S", "'-S'" + not_display},
      {"--start-address=0x10 -C", "'--start-address=0x10'" + not_display},
      {"-j .text", "'-j'" + not_display},
      {"-C prog.o", "'prog.o'" + not_display},
      {"-- -C", "'--'" + not_display},
      {"-Cl", "'-Cl': '-l'" + not_display},
      {"-wS -C", "'-wS': '-S'" + not_display},
      {"-CM", "'-M' needs a value"},
      {"-l", "'-l'" + not_display},
      {"--no-addresses", "'--no-addresses'" + not_display},
      {"--demangle auto", "'auto'" + not_display},
      {"--inline", "'--inline'" + not_display},
      {"-M-w", "'-M-w'" + not_display},
      {"''", "''" + not_display},
      {"--demangle=klingon",
       "'--demangle=klingon': STYLE is none, auto, gnu-v3, java, gnat, dlang or rust"},
      {"--demangle=", "'--demangle=': STYLE is none, auto, gnu-v3, java, gnat, dlang or rust"},
      // An option at the end, or before another option, has lost its value: the words after
      // the setting are srcmix's own.
      {"-C -M", "'-M' needs a value"},
      {"-M -w", "'-M' needs a value"},
      {"--disassembler-options", "'--disassembler-options' needs a value"},
      {"--disassembler-options=", "'--disassembler-options' needs a value"},
      {"--insn-width", "'--insn-width' needs a value"},
      {"--insn-width=0", "'--insn-width=0': the width is a whole number from 1 to 64"},
      {"--insn-width 8x", "'--insn-width=8x': the width is a whole number from 1 to 64"},
      {"--insn-width=-3", "'--insn-width=-3': the width is a whole number from 1 to 64"},
      {"--insn-width=65", "'--insn-width=65': the width is a whole number from 1 to 64"},
      {"--insn-width=08", "'--insn-width=08': the width is a whole number from 1 to 64"},
      {"--insn-width 10000000",
       "'--insn-width=10000000': the width is a whole number from 1 to 64"},
      {"-C 'unclosed", "a ' quote is not closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Twords options = parse_objdump_options(c.text);
    // The full text is compared, because the user learns from it which word to change.
    EXPECT_EQ(options.error, c.error);
    // Words that were fine, such as -C before prog.o, must not come back along with an error, or a
    // caller could run objdump with half of the setting.
    EXPECT_TRUE(options.words.empty());
  }
}

}  // namespace
