// Hostile listings, sources and surroundings: each run ends with a clear result in bounded time,
// nothing is lost and no temporary listing stays behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "io/line_reader.h"
#include "tests/test_util.h"

namespace {

struct Hostile : ::testing::Test {
  Tdir dir;
  void SetUp() override { write_file(dir.file("prog.o"), "object"); }
  void TearDown() override {
    EXPECT_TRUE(dir_entries(dir.file("tmp")).empty()) << "a temporary listing was left behind";
  }
  // Runs srcmix on prog.o with this listing; a run that hangs is killed and fails the test.
  Tchild run_on(const std::string& listing, int objdump_status = 0) {
    install_fake_objdump(dir, replace_all(listing, "@", dir.path), objdump_status);
    Tspawned child(srcmix_argv({"prog.o"}), dir.path, srcmix_env(dir));
    Tchild c = child.wait(20);
    EXPECT_FALSE(c.timed_out) << "srcmix hung";
    return c;
  }
  std::string output() const { return replace_all(read_file(dir.file("prog.d")), dir.path, "@"); }
};

void expect_clean_exit(const Tchild& c, int status = 0) {
  ASSERT_TRUE(c.exited) << "ended by signal " << c.status << "\n" << c.err;
  EXPECT_EQ(c.status, status) << c.err;
}

TEST_F(Hostile, SourcesThatAreNoRegularFiles) {
  std::filesystem::create_directories(dir.file("sub"));
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const std::string listing =
      "/dev/zero:1\n/dev/tty:2\n/dev/stdin:3\n/dev/null:4\n@/fifo:5\n@/sub:6\n";
  const Tchild c = run_on(listing);
  expect_clean_exit(c);
  EXPECT_EQ(c.err,
            "srcmix: 6 source files named in the listing were not found, such as '/dev/zero'; "
            "SRCMIX_PREFIX_MAP=/dev=DIR maps them\n");
  EXPECT_EQ(output(), replace_all(listing, dir.path, "@") + "\n");
}

TEST_F(Hostile, ARegularFileThatCannotBeReadEndsAtOnce) {
  // /proc/self/mem is a regular file whose every read at offset 0 fails.
  const Tchild c = run_on("/proc/self/mem:6\n");
  expect_clean_exit(c);
  EXPECT_EQ(c.err,
            "srcmix: source file '/proc/self/mem' is newer than 'prog.o'; its lines may not match "
            "the code\nfile name \"/proc/self/mem\": has no line number 3\n");
  EXPECT_EQ(output(),
            "/proc/self/mem:6\n#; \n#;   [ 00006 ] (\"/proc/self/mem\")\n#; \n#; -3; \n#; \n\n");
}

TEST_F(Hostile, LineNumbersAtAndBeyondTheTopOfTheRange) {
  write_file(dir.file("s.c"), "one\ntwo\n");
  const Tchild c = run_on("@/s.c:4294967295\n@/s.c:4294967296\n@/s.c:99999999999\n@/s.c:-5\n");
  expect_clean_exit(c);
  EXPECT_EQ(replace_all(c.err, dir.path, "@"),
            "srcmix: 3 references name lines past the end of '@/s.c', which has 2 lines\n");
  const std::string out = output();
  // 4294967296 wraps to line 0, which starts the index at line 1; the other windows lie
  // beyond the end of the file.
  EXPECT_NE(out.find("@/s.c:4294967295\n#; \n#;   [ 4294967295 ] (\"@/s.c\")\n#; \n#; \n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("@/s.c:4294967296\n#; \n#; <<[ 00000 ] (\"@/s.c\")\n#; \n#; +1; one\n"
                     "#; +2; two\n#; +3; \n#; \n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("#; <<[ 1215752191 ]"), std::string::npos);
  EXPECT_NE(out.find("#; <<[ 4294967291 ]"), std::string::npos);
}

TEST_F(Hostile, MegabyteLines) {
  const std::string long_source(1 << 20, 's');
  write_file(dir.file("s.c"), "before\n" + long_source + "\nafter\n");
  const std::string long_label(1 << 20, 'L');
  const Tchild c = run_on(long_label + ":\n@/s.c:2\n" + long_label + "\n");
  expect_clean_exit(c);
  const std::string cut = long_label.substr(0, 2048) + "\n";
  EXPECT_EQ(output(), cut +
                          "@/s.c:2\n#; \n#;   [ 00002 ] (\"@/s.c\")\n#; \n#; -1; before\n#; ===\n"
                          "#;  0; " +
                          long_source.substr(0, 2048) +
                          "\n#; ===\n#; +1; after\n#; +2; \n"
                          "#; \n" +
                          cut + "\n");
}

TEST_F(Hostile, ZeroBytesAndHighBytesInPathsAndLines) {
  const std::string high_name = "caf\xc3\xa9\xff.c";
  write_file(dir.file(high_name), "x\xfe\xff y\n" + std::string("a\0b\n", 4));
  write_file(dir.file("\xe9.c"), "high\n");  // a first byte above 127 is no white space
  const std::string listing = "@/" + high_name + ":1\n" + std::string("@/", 2) + high_name +
                              std::string(":2\0junk:9\n", 10) + std::string("\0@/none:1\n", 10) +
                              "\x80label:\n\xe9.c:1\n";
  const Tchild c = run_on(listing);
  expect_clean_exit(c);
  EXPECT_EQ(c.err, "");
  const std::string name = "@/" + high_name;
  const std::string header = " ] (\"" + name + "\")\n#; \n";
  EXPECT_EQ(output(), name + ":1\n#; \n#;   [ 00001" + header +
                          "#; ===\n#;  0; x\xfe\xff y\n#; ===\n#; +1; a\n#; +2; \n#; \n" + name +
                          ":2\n#; \n#;   [ 00002" + header +
                          "#; -1; x\xfe\xff y\n#; ===\n#;  0; a\n#; ===\n#; +1; \n#; \n" +
                          "\n\x80label:\n\xe9.c:1\n#; \n#; <<[ 00001 ] (\"\xe9.c\")\n#; \n#; ===\n"
                          "#;  0; high\n#; ===\n#; +1; \n#; \n\n");
}

TEST_F(Hostile, AListingOfRandomBytes) {
  write_file(dir.file("s.c"), "int s;\n");
  std::mt19937 random(20261222);
  std::string listing;
  for (int i = 0; i < 200000; ++i) listing += static_cast<char>(random() & 0xff);
  listing += "\n@/s.c:1\n";
  const Tchild c = run_on(listing);
  expect_clean_exit(c);
  const std::string out = output();
  EXPECT_NE(out.find("@/s.c:1\n#; \n#;   [ 00001 ] (\"@/s.c\")\n#; \n#; ===\n#;  0; int s;\n"),
            std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'),
            std::count(listing.begin(), listing.end(), '\n') + 1 + 8);  // last read, block
}

// A failed objdump writes no output, and leaves an existing one as it was.
TEST_F(Hostile, ObjdumpsThatFailLeaveNoOutput) {
  const struct {
    const char* script;
    const char* reason;
  } cases[] = {
      {"echo partial; exit 1\n", "objdump exited with status 1"},
      {"echo partial; kill -SEGV $$\n", "objdump was killed by signal 11 (Segmentation fault)"},
      {"head -c 50000000 /dev/zero | tr '\\0' 'x'; exit 3\n", "objdump exited with status 3"},
  };
  for (bool existing : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.script) + (existing ? ", with an output" : ""));
      if (existing) write_file(dir.file("prog.d"), "the last good listing\n");
      install_objdump_script(dir, c.script);
      Tspawned child(srcmix_argv({"prog.o"}), dir.path, srcmix_env(dir));
      const Tchild r = child.wait(30);
      expect_clean_exit(r, 1);
      EXPECT_EQ(r.err, std::string("error: unknown\nsrcmix: ") + c.reason + "\n");
      if (existing) {
        EXPECT_EQ(read_file(dir.file("prog.d")), "the last good listing\n");
      } else {
        EXPECT_FALSE(file_exists(dir.file("prog.d")));
      }
    }
  }
}

// An objdump that says it started, then waits to be interrupted.
void install_slow_objdump(const Tdir& dir) {
  install_objdump_script(dir, "echo partial; : > \"$d/started\"; exec sleep 60\n");
}

void wait_for_file(const std::string& path) {
  for (int i = 0; i < 2000 && !file_exists(path); ++i) ::usleep(5000);
  ASSERT_TRUE(file_exists(path));
}

// Ctrl-C ends objdump; srcmix says so, cleans up and dies of SIGINT too, so that a shell loop
// around it stops as well.
TEST_F(Hostile, CtrlCEndsObjdumpAndThenSrcmix) {
  install_slow_objdump(dir);
  Tspawned child(srcmix_argv({"prog.o"}), dir.path, srcmix_env(dir), {.terminal = true});
  wait_for_file(dir.file("bin/started"));
  child.type("\x03");  // Ctrl-C on srcmix's terminal
  const Tchild c = child.wait(20);
  EXPECT_FALSE(c.exited);
  EXPECT_EQ(c.status, SIGINT);
  EXPECT_EQ(c.err, "error: unknown\nsrcmix: objdump was killed by signal 2 (Interrupt)\n");
  EXPECT_FALSE(file_exists(dir.file("prog.d")));
}

TEST_F(Hostile, TermAndHangupRemoveTheListingAndEndSrcmix) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::filesystem::remove(dir.file("bin/started"));
    install_slow_objdump(dir);
    Tspawned child(srcmix_argv({"prog.o"}), dir.path, srcmix_env(dir), {.own_group = true});
    const pid_t group = child.pid;
    ASSERT_GT(group, 0);
    wait_for_file(dir.file("bin/started"));
    ::kill(child.pid, sig);  // srcmix alone
    const Tchild c = child.wait(20);
    ::kill(-group, SIGKILL);  // the orphaned objdump
    EXPECT_FALSE(c.exited);
    EXPECT_EQ(c.status, sig);
    EXPECT_TRUE(dir_entries(dir.file("tmp")).empty());
  }
}

TEST_F(Hostile, AFullDiskIsNoSuccess) {
  ASSERT_EQ(::symlink("/dev/full", dir.file("prog.d").c_str()), 0);
  const Tchild c = run_on("a listing line\n");
  expect_clean_exit(c, 1);
  EXPECT_EQ(c.err,
            "error: write output file\nsrcmix: cannot write 'prog.d': No space left on device\n");
}

TEST(HostileSources, DeletedOrTruncatedBetweenTheScanAndTheWriter) {
  Tdir dir;
  const std::string path = dir.file("s.c");
  const std::string listing = path + ":5\n" + path + ":8\n";
  const std::string lines = "L1\nL2\nL3\nL4\nL5\nL6\nL7\nL8\nL9\n";
  write_file(path, lines);
  const Tannotated intact = annotate_listing(listing);
  ASSERT_EQ(intact.thrown, "");

  write_file(path, lines);
  const Tannotated deleted = annotate_listing(listing, [&] { std::filesystem::remove(path); });
  EXPECT_EQ(deleted.out, intact.out);  // the open stream still reads the file

  write_file(path, lines);
  const Tannotated emptied = annotate_listing(listing, [&] { write_file(path, ""); });
  EXPECT_EQ(emptied.thrown, "");
  EXPECT_EQ(emptied.err, "");
  const std::string header = " ] (\"" + path + "\")\n#; \n";
  EXPECT_EQ(emptied.out, path + ":5\n#; \n#;   [ 00005" + header + "#; -3; \n#; \n" + path +
                             ":8\n#; \n#;   [ 00008" + header + "#; \n\n");
}

// Bytes this process has read so far, as the kernel counts them.
uint64_t bytes_read_so_far() {
  const std::string io = read_file("/proc/self/io");
  const size_t at = io.find("rchar: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// A long source without a line feed is read about once, however many references point into
// its line or past its end.
TEST(HostileSources, ALongLineIsNotReadAgainForEachReference) {
  Tdir dir;
  const std::string path = dir.file("one-line.c");
  const size_t size = size_t{16} << 20;
  write_file(path, std::string(size, 'x'));
  std::string listing;
  for (int i = 0; i < 60; ++i) listing += path + ":" + std::to_string(i % 4 + 1) + "\n";
  for (int i = 0; i < 100; ++i) listing += path + ":" + std::to_string(10 + i) + "\n";
  const uint64_t before = bytes_read_so_far();
  const Tannotated a = annotate_listing(listing);
  const uint64_t read = bytes_read_so_far() - before;
  EXPECT_EQ(a.thrown, "");
  EXPECT_LT(read, 6 * size) << read << " bytes read";
  EXPECT_NE(a.out.find("#;  0; " + std::string(line_limit, 'x') + "\n"), std::string::npos);
}

// An object replaced (mv) or rewritten in place (cp) while srcmix runs, here by a stand-in that
// does it before it starts the real objdump: the listing would be of one file and the line
// tables of another, so the run fails and the old output stays.
TEST(HostileObject, ChangedDuringTheRun) {
  if (!on_path("gcc") || !on_path("objdump")) GTEST_SKIP() << "no gcc or objdump";
  Tdir dir;
  const std::string objdump = run_program({"sh", "-c", "command -v objdump"}, dir.path, {}).out;
  write_file(dir.file("x.c"), "int x(int a) { return a + 1; }\n");
  write_file(dir.file("y.c"), "int y(int a, int b) { return a * b + 2; }\nint z;\n");
  for (const char* unit : {"x", "y"}) {
    const std::string c = std::string(unit) + ".c";
    ASSERT_EQ(run_program({"gcc", "-g", "-c", c}, dir.path, {}).status, 0);
  }
  const std::string real = objdump.substr(0, objdump.find('\n'));
  const struct {
    const char* name;
    const char* change;
    std::string objdump_says;
  } cases[] = {
      {"replaced", "cp \"$d/../y.o\" \"$d/../new.o\" && mv \"$d/../new.o\" \"$d/../prog.o\"", ""},
      {"rewritten in place", "cp \"$d/../y.o\" \"$d/../prog.o\"", ""},
      // objdump fails on what took the object's place: the change is the reason given.
      {"replaced by no object",
       "echo text > \"$d/../new.o\" && mv \"$d/../new.o\" \"$d/../prog.o\"",
       real + ": prog.o: file format not recognized\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::copy_file(dir.file("x.o"), dir.file("prog.o"),
                               std::filesystem::copy_options::overwrite_existing);
    write_file(dir.file("prog.d"), "the last good listing\n");
    std::filesystem::remove(dir.file("bin/changed"));
    install_objdump_script(dir, "[ -e \"$d/changed\" ] || { " + std::string(c.change) +
                                    " && : > \"$d/changed\"; }\nexec " + real + " \"$@\"\n");
    const Tchild r = run_srcmix_in(dir, {"prog.o"});
    ASSERT_TRUE(r.exited) << "signal " << r.status;
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.objdump_says +
                         "error: unknown\nsrcmix: 'prog.o' changed during the run; its listing "
                         "was not written\n");
    EXPECT_TRUE(file_exists(dir.file("bin/changed")));
    EXPECT_EQ(read_file(dir.file("prog.d")), "the last good listing\n");
    EXPECT_TRUE(dir_entries(dir.file("tmp")).empty());
    EXPECT_TRUE(leftovers(dir.path).empty());
  }
}

}  // namespace
