// The srcmix binary end to end, with a stand-in objdump that prints a prepared listing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

const char* const usage = "Usage: srcmix <file.o>\n<file.d> will be generated\n";

// A private directory with an input object, a stand-in objdump and an empty TMPDIR.
struct EndToEnd : ::testing::Test {
  Tdir dir;
  void SetUp() override { install_fake_objdump(dir, "listing line\n"); }
  void TearDown() override {
    EXPECT_TRUE(dir_entries(dir.file("tmp")).empty()) << "a temporary listing was left behind";
  }
  Tchild run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return run_srcmix_in(dir, args, env);
  }
  bool objdump_ran() const { return file_exists(dir.file("bin/args")); }
};

void expect_exit(const Tchild& c, int status) {
  ASSERT_TRUE(c.exited) << "ended by signal " << c.status;
  EXPECT_EQ(c.status, status);
}

TEST_F(EndToEnd, WrongArgumentCountsGiveTheUsage) {
  const Tchild none = run({});
  expect_exit(none, 2);
  EXPECT_EQ(none.out, usage);
  EXPECT_EQ(none.err, "");
  const Tchild two = run({"a.o", "b.o"});
  expect_exit(two, 2);
  EXPECT_EQ(two.out, usage);
  EXPECT_EQ(two.err, "");
  EXPECT_FALSE(objdump_ran());
}

TEST_F(EndToEnd, WritesTheListingBesideTheInput) {
  std::vector<Tname_case> cases = output_name_cases;
  cases.push_back({"sub/../prog2", "sub/../prog2.d"});
  std::filesystem::create_directories(dir.file("dir"));
  std::filesystem::create_directories(dir.file("obj.x"));
  std::filesystem::create_directories(dir.file("obj.d"));
  std::filesystem::create_directories(dir.file("sub"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    write_file(dir.file(c.input), "object");
    const Tchild r = run({c.input});
    expect_exit(r, 0);
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(read_file(dir.file(c.output)), "listing line\n\n");
  }
}

TEST_F(EndToEnd, RefusesAnInputThatEndsInDotD) {
  write_file(dir.file("prog.d"), "object");
  for (const char* input : {"prog.d", "prog.D", ".d", "dir/x.D", "missing.d"}) {
    SCOPED_TRACE(input);
    const Tchild c = run({input});
    expect_exit(c, 1);
    EXPECT_EQ(c.err, "error: extention of input file is equal to output\nsrcmix: '" +
                         std::string(input) + "' would be its own output\n");
    EXPECT_EQ(c.out, "");
    EXPECT_FALSE(objdump_ran());
  }
  EXPECT_EQ(read_file(dir.file("prog.d")), "object");
}

TEST_F(EndToEnd, AMissingInputIsNamedAsTyped) {
  for (const std::string input : {"nope.o", "./no dir/x.o", ""}) {
    SCOPED_TRACE(input);
    const Tchild c = run({input});
    expect_exit(c, 1);
    EXPECT_EQ(c.err, "error: " + input + "\nsrcmix: cannot open '" + input +
                         "': No such file or directory\n");
    EXPECT_FALSE(objdump_ran());
  }
}

TEST_F(EndToEnd, OddPathsReachObjdumpLiterally) {
  for (const std::string input :
       {"a b.o", "q'\"uote.o", "$(touch pwned).o", "x;y.o", "-rf.o", "`id`.o", "*.o"}) {
    SCOPED_TRACE(input);
    write_file(dir.file(input), "object");
    const Tchild c = run({input});
    expect_exit(c, 0);
    EXPECT_EQ(read_file(dir.file("bin/args")), "-drl\n--\n" + input + "\n");
    EXPECT_TRUE(file_exists(dir.file(input.substr(0, input.size() - 2) + ".d")));
  }
  EXPECT_FALSE(file_exists(dir.file("pwned")));
}

// The new listing replaces the old file whole: a hard link to the old one keeps the old text,
// as with compilers' and linkers' outputs, and the permission bits carry over.
TEST_F(EndToEnd, AnExistingOutputIsReplacedWhole) {
  write_file(dir.file("prog.o"), "object");
  write_file(dir.file("prog.d"), std::string(100000, 'o'));
  ::chmod(dir.file("prog.d").c_str(), 0640);
  ASSERT_EQ(::link(dir.file("prog.d").c_str(), dir.file("other-name.d").c_str()), 0);
  expect_exit(run({"prog.o"}), 0);
  EXPECT_EQ(read_file(dir.file("prog.d")), "listing line\n\n");
  EXPECT_EQ(read_file(dir.file("other-name.d")), std::string(100000, 'o'));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("prog.d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// A file too short for its first indexed line, across a long listing: the notice, one empty
// window line where the index starts and none beyond it, and the count of references past the
// end at the end of the run.
TEST_F(EndToEnd, AFilePrimedPastItsEnd) {
  write_file(dir.file("s.c"), "one\ntwo\n");
  write_file(dir.file("prog.o"), "object");
  std::string filler;
  for (int i = 0; i < 20000; ++i) filler += "  0:\tnop\n";
  install_fake_objdump(dir, "s.c:9\n" + filler + "s.c:8\n");
  const Tchild c = run({"prog.o"});
  expect_exit(c, 0);
  EXPECT_EQ(c.err,
            "file name \"s.c\": has no line number 5\n"
            "srcmix: 2 references name lines past the end of 's.c', which has 2 lines\n");
  EXPECT_EQ(read_file(dir.file("prog.d")),
            "s.c:9\n#; \n#;   [ 00009 ] (\"s.c\")\n#; \n#; \n" + filler +
                "s.c:8\n#; \n#; <<[ 00008 ] (\"s.c\")\n#; \n#; -3; \n#; \n\n");
}

TEST_F(EndToEnd, ObjdumpMissingFromPath) {
  write_file(dir.file("prog.o"), "object");
  const Tchild c = run({"prog.o"}, {"PATH=" + dir.file("empty")});
  expect_exit(c, 1);
  EXPECT_EQ(c.err, "error: unknown\nsrcmix: cannot run 'objdump': No such file or directory\n");
  EXPECT_FALSE(file_exists(dir.file("prog.d")));
}

// An output that cannot be made is found out before objdump runs, and nothing is touched.
TEST_F(EndToEnd, OutputsThatCannotBeCreated) {
  write_file(dir.file("prog.o"), "object");
  std::filesystem::create_directories(dir.file("prog.d"));
  const struct {
    const char* input;
    const char* reason;
  } cases[] = {
      {"prog.o", "cannot create 'prog.d': Is a directory"},
      // Even root cannot create files in /proc.
      {"/proc/version", "cannot create '/proc/version.d': No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const Tchild r = run({c.input});
    expect_exit(r, 1);
    EXPECT_EQ(r.err, std::string("error: unknown\nsrcmix: ") + c.reason + "\n");
    EXPECT_FALSE(objdump_ran());
  }
}

// A stand-in objdump that finds the temporary listing among srcmix's open files and notes its
// name and mode.
const char* const note_listing_file =
    "for l in /proc/$PPID/fd/*; do f=$(readlink \"$l\"); case \"$f\" in */srcmix.*)\n"
    "  echo \"$f\" > \"$d/where\"; stat -c %a \"$f\" > \"$d/mode\";; esac; done\n"
    "echo listed\n";

// The temporary listing is private and in TMPDIR, or in /tmp when TMPDIR is too long for it.
TEST_F(EndToEnd, TheTemporaryListingIsPrivateAndInTmpdir) {
  write_file(dir.file("prog.o"), "object");
  install_objdump_script(dir, note_listing_file);
  const struct {
    std::string tmpdir;
    std::string where;
  } cases[] = {
      {dir.file("tmp"), dir.file("tmp/srcmix.")},
      {"/" + std::string(250, 'x'), "/tmp/srcmix."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    expect_exit(run({"prog.o"}, {"TMPDIR=" + c.tmpdir}), 0);
    const std::string where = read_file(dir.file("bin/where"));
    EXPECT_EQ(where.rfind(c.where, 0), 0u) << where;
    EXPECT_EQ(read_file(dir.file("bin/mode")), "600\n");
    EXPECT_FALSE(file_exists(where.substr(0, where.size() - 1)));  // removed again
    EXPECT_EQ(read_file(dir.file("prog.d")), "listed\n\n");
  }
}

TEST_F(EndToEnd, AMissingTmpdirCannotHoldTheListing) {
  write_file(dir.file("prog.o"), "object");
  const Tchild c = run({"prog.o"}, {"TMPDIR=" + dir.file("no-such-dir")});
  expect_exit(c, 1);
  EXPECT_EQ(c.err, "error: write tmpfile\nsrcmix: cannot create a temporary listing in '" +
                       dir.file("no-such-dir") + "': No such file or directory\n");
  EXPECT_FALSE(objdump_ran());
}

// srcmix reads the listing through its own descriptor, so a listing removed behind its back
// still gives the whole output; only its removal fails.
TEST_F(EndToEnd, AListingRemovedBehindSrcmixsBack) {
  write_file(dir.file("prog.o"), "object");
  install_objdump_script(dir, std::string(note_listing_file) + "rm \"$(cat \"$d/where\")\"\n");
  const Tchild c = run({"prog.o"});
  expect_exit(c, 1);
  std::string where = read_file(dir.file("bin/where"));
  where.pop_back();
  EXPECT_EQ(c.err, "error removing: " + where + "\nsrcmix: cannot remove '" + where +
                       "': No such file or directory\n");
  EXPECT_EQ(read_file(dir.file("prog.d")), "listed\n\n");
}

TEST_F(EndToEnd, TheDemoListingByteForByte) {
  write_file(dir.file("demo.c"),
             "/* demo */\nint total;\n\nint add(int a, int b)\n{\nint s = a + b;\ntotal += s;\n"
             "return s;\n}\n\nint twice(int a)\n{ return add(a, a); }\n");
  write_file(dir.file("demo.o"), "object");
  install_fake_objdump(dir,
                       "\ndemo.o:     file format elf64-x86-64\n\nadd():\ndemo.c:6\n"
                       "   0:\t8d 04 37\tlea (%rdi,%rsi,1),%eax\ndemo.c:12\ndemo.c:11\n");
  const Tchild c = run({"demo.o"});
  expect_exit(c, 0);
  EXPECT_EQ(c.out + c.err, "");
  const std::string six =
      "#; -3; \n#; -2; int add(int a, int b)\n#; -1; {\n#; ===\n#;  0; int s = a + b;\n#; ===\n"
      "#; +1; total += s;\n#; +2; return s;\n#; +3; }\n";
  const std::string twelve =
      "#; -3; }\n#; -2; \n#; -1; int twice(int a)\n#; ===\n#;  0; { return add(a, a); }\n"
      "#; ===\n#; +1; \n";
  const std::string eleven =
      "#; -3; return s;\n#; -2; }\n#; -1; \n#; ===\n#;  0; int twice(int a)\n#; ===\n"
      "#; +1; { return add(a, a); }\n#; +2; \n";
  EXPECT_EQ(read_file(dir.file("demo.d")),
            "\ndemo.o:     file format elf64-x86-64\n\nadd():\n" + block("demo.c:6", false, six) +
                "   0:\t8d 04 37\tlea (%rdi,%rsi,1),%eax\n" + block("demo.c:12", false, twelve) +
                block("demo.c:11", true, eleven) + "\n");
}

// A label that names a file of the current directory opens it, as any path text does.
TEST_F(EndToEnd, ScanDiagnosticsGoToStderrAndTheRunSucceeds) {
  write_file(dir.file("s.c"), "x\n");
  write_file(dir.file("main()"), "x\n");
  write_file(dir.file("prog.o"), "object");
  install_fake_objdump(dir, "s.c:abc\ng():\nmain():\n");
  const Tchild c = run({"prog.o"});
  expect_exit(c, 0);
  const std::string what =
      "': invalid format: expected a decimal line number after the last colon: ";
  EXPECT_EQ(c.err, "001: 'get line number" + what + "\"s.c:abc\"\n" + "003: 'get line number" +
                       what + "\"main():\"\n");
  EXPECT_EQ(read_file(dir.file("prog.d")), "s.c:abc\ng():\nmain():\n\n");
}

TEST_F(EndToEnd, AListingWrittenSlowlyIsScannedWhole) {
  // The scan follows the listing while objdump writes it; a line cut by a pause is one line.
  write_file(dir.file("s.c"), "first\nsecond\n");
  write_file(dir.file("prog.o"), "object");
  install_objdump_script(dir,
                         "printf 'top\\ns.c'; sleep 0.3; printf ':2\\n'; sleep 0.2; echo end\n");
  const Tchild c = run({"prog.o"});
  expect_exit(c, 0);
  EXPECT_EQ(c.err, "");
  EXPECT_EQ(read_file(dir.file("prog.d")),
            "top\ns.c:2\n#; \n#;   [ 00002 ] (\"s.c\")\n#; \n#; -1; first\n#; ===\n#;  0; second\n"
            "#; ===\n#; +1; \n#; \nend\n\n");
}

TEST_F(EndToEnd, NoticesWaitForTheRunToSucceed) {
  write_file(dir.file("s.c"), "x\n");
  write_file(dir.file("prog.o"), "object");
  install_objdump_script(dir, "echo s.c:abc; echo 'objdump: warning' >&2; exit 1\n");
  const Tchild c = run({"prog.o"});
  expect_exit(c, 1);
  EXPECT_EQ(c.err, "objdump: warning\nerror: unknown\nsrcmix: objdump exited with status 1\n");
}

}  // namespace
