// SRCMIX_OBJDUMP_OPTIONS end to end: the words every objdump gets, settings that are refused,
// and the real objdump's listing with each display option, from one run and from shards.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "run/objdump_options.h"
#include "tests/test_util.h"

namespace {

void expect_exit(const Tchild& c, int status) {
  ASSERT_TRUE(c.exited) << "ended by signal " << c.status;
  EXPECT_EQ(c.status, status);
}

TEST(OptionsEndToEnd, TheWordsReachObjdumpAfterDrl) {
  Tdir dir;
  write_file(dir.file("prog.o"), "object");
  install_fake_objdump(dir, "listing line\n");
  const Tchild c = run_srcmix_in(
      dir, {"prog.o"}, {"SRCMIX_OBJDUMP_OPTIONS=-C  -M 'intel syntax'\t--insn-width=4 \"-w\""});
  expect_exit(c, 0);
  EXPECT_EQ(c.out + c.err, "");
  EXPECT_EQ(read_file(dir.file("bin/args")),
            "-drl\n-C\n-M\nintel syntax\n--insn-width=4\n-w\n--\nprog.o\n");
  EXPECT_EQ(read_file(dir.file("prog.d")), "listing line\n\n");
}

// A setting that cannot be used fails the run before objdump starts, and the old output stays.
TEST(OptionsEndToEnd, ARefusedSettingFailsTheRun) {
  const struct {
    const char* value;
    const char* reason;
  } cases[] = {
      {"-C -S",
       "'-S' is not a display option srcmix passes to objdump (-C, --demangle[=STYLE], -M OPT, "
       "--disassembler-options=OPT, --[no-]show-raw-insn, -w, --wide, --insn-width=N, "
       "--inlines)"},
      {"--disassemble=main",
       "'--disassemble=main' is not a display option srcmix passes to objdump (-C, "
       "--demangle[=STYLE], -M OPT, --disassembler-options=OPT, --[no-]show-raw-insn, -w, "
       "--wide, --insn-width=N, --inlines)"},
      {"-M", "'-M' needs a value"},
      {"-M 'intel", "a ' quote is not closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Tdir dir;
    write_file(dir.file("prog.o"), "object");
    write_file(dir.file("prog.d"), "old");
    install_fake_objdump(dir, "listing line\n");
    const Tchild r =
        run_srcmix_in(dir, {"prog.o"}, {std::string("SRCMIX_OBJDUMP_OPTIONS=") + c.value});
    expect_exit(r, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("error: unknown\nsrcmix: refusing SRCMIX_OBJDUMP_OPTIONS='") +
                         c.value + "': " + c.reason + "\n");
    EXPECT_FALSE(file_exists(dir.file("bin/args")));
    EXPECT_EQ(read_file(dir.file("prog.d")), "old");
    EXPECT_TRUE(dir_entries(dir.file("tmp")).empty());
  }
}

// C++ with inline functions and templates, enough code for shards (about 56 kB); compiled once.
const Tcompiled& cpp_object() {
  return compiled_once("big.cc", cpp_templates(360),
                       {"g++", "-O2", "-g", "-c", "big.cc", "-o", "big.o"});
}

// The listing lines of an annotated listing, its blocks checked against their sources.
std::vector<std::string> listing_of(const std::string& annotated) {
  std::vector<std::string> listing;
  int blocks = 0;
  check_blocks(split_lines(annotated), listing, blocks);
  EXPECT_GT(blocks, 100);
  return listing;
}

// Each display option, alone and together, against one run of objdump with the same words:
// the listing part is that run's byte for byte, for one job and for shards.
// One set of display options, as its test's name and the setting's value.
struct Toption_set {
  const char* name;
  const char* options;
};

void PrintTo(const Toption_set& set, std::ostream* os) { *os << '\'' << set.options << '\''; }

struct OptionSetEndToEnd : testing::TestWithParam<Toption_set> {};

TEST_P(OptionSetEndToEnd, TheListingIsOneObjdumpRunsWithTheOptions) {
  if (!cpp_object().built || !on_path("objdump")) GTEST_SKIP() << "no g++ or objdump";
  const char* options = GetParam().options;
  Tdir dir;
  write_file(dir.file("big.cc"), read_file(cpp_object().dir.file("big.cc")));
  write_file(dir.file("big.o"), read_file(cpp_object().dir.file("big.o")));
  set_changed(dir.file("big.o"), std::time(nullptr));  // not older than the system's headers
  install_objdump_script(dir, "echo \"$*\" >> \"$d/runs\"\nexec /usr/bin/objdump \"$@\"\n");
  std::vector<std::string> argv{"objdump", "-drl"};
  for (const std::string& w : split_words(options).words) argv.push_back(w);
  argv.insert(argv.end(), {"--", "big.o"});
  const Tchild objdump = run_program(argv, dir.path, {});
  ASSERT_EQ(objdump.status, 0) << objdump.err;
  std::string one_job;
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    std::filesystem::remove(dir.file("bin/runs"));
    const Tchild c = run_srcmix_in(
        dir, {"big.o"},
        {std::string("SRCMIX_OBJDUMP_OPTIONS=") + options, std::string("SRCMIX_JOBS=") + jobs});
    expect_exit(c, 0);
    EXPECT_EQ(c.out + c.err, "");
    const std::string annotated = read_file(dir.file("big.d"));
    EXPECT_TRUE(listing_of(annotated) == split_lines(objdump.out + "\n"));
    const std::vector<std::string> runs = split_lines(read_file(dir.file("bin/runs")));
    if (one_job.empty()) {
      one_job = annotated;
      continue;
    }
    EXPECT_TRUE(annotated == one_job);
    // The shards were kept: no run of the whole object followed them (one may come before,
    // started while the plan was made).
    size_t shards = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      if (runs[i].find(" -j ") != std::string::npos) {
        ++shards;
      } else {
        EXPECT_TRUE(runs[i].empty() || (i == 0 && shards == 0)) << runs[i];
      }
    }
    EXPECT_GE(shards, 2u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    DisplayOptions, OptionSetEndToEnd,
    testing::Values(Toption_set{"Demangle", "-C"},
                    Toption_set{"DemangleGnuV3", "--demangle=gnu-v3"},
                    Toption_set{"IntelSeparate", "-M intel"}, Toption_set{"IntelJoined", "-Mintel"},
                    Toption_set{"IntelLong", "--disassembler-options=intel"},
                    Toption_set{"NoRawInsn", "--no-show-raw-insn"}, Toption_set{"Wide", "-w"},
                    Toption_set{"WideLong", "--wide"}, Toption_set{"InsnWidth", "--insn-width=4"},
                    Toption_set{"Inlines", "--inlines"},
                    Toption_set{"All", "-C --inlines -M intel --no-show-raw-insn -w"}),
    [](const testing::TestParamInfo<Toption_set>& info) { return std::string(info.param.name); });

}  // namespace
