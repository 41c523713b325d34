// srcmix with objdump in shards, end to end: the same .d for every number of jobs, and one run
// of objdump whenever a shard fails, is killed or warns.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// A translation unit with enough code for several shards.
std::string many_functions(int n) {
  std::string text = "int table[64];\n";
  for (int i = 0; i < n; ++i) {
    const std::string f = "f" + std::to_string(i);
    text += "int " + f + "(int a, int b)\n{\n  int s = 0;\n  for (int k = 0; k < a; ++k) {\n" +
            "    s += table[(k + " + std::to_string(i) + ") & 63] * b;\n    if (s > 1000)\n" +
            "      s -= " + std::to_string(i % 97 + 1) + ";\n  }\n  return s ^ b;\n}\n";
  }
  return text;
}

// One object for every test: compiling it takes a moment.
struct Tbig_object {
  Tdir dir;
  bool built = false;
  Tbig_object() {
    if (!on_path("gcc") || !on_path("objdump")) return;
    write_file(dir.file("big.c"), many_functions(1200));  // about 115 kB of code
    built =
        run_program({"gcc", "-O0", "-g", "-c", "big.c", "-o", "big.o"}, dir.path, {}).status == 0;
  }
};

const Tbig_object& big_object() {
  static const Tbig_object object;
  return object;
}

// A stand-in objdump that runs the real one, and misbehaves as told in a shard that starts at
// an address: its standard error gets `warning` in every run.
void install_objdump_wrapper(const Tdir& dir, const std::string& in_shard,
                             const std::string& warning = "") {
  install_objdump_script(dir, "echo \"$*\" >> \"$d/runs\"\n" + warning +
                                  "case \"$*\" in *--start-address*) " + in_shard +
                                  " ;; esac\n"
                                  "exec /usr/bin/objdump \"$@\"\n");
}

struct Shards : ::testing::Test {
  Tdir dir;
  std::string one_run;  // the .d of SRCMIX_JOBS=1
  void SetUp() override {
    if (!big_object().built) GTEST_SKIP() << "no gcc or objdump";
    write_file(dir.file("big.c"), read_file(big_object().dir.file("big.c")));
    write_file(dir.file("big.o"), read_file(big_object().dir.file("big.o")));
    install_objdump_wrapper(dir, ":");
    const Tchild c = run({"SRCMIX_JOBS=1"});
    ASSERT_EQ(c.status, 0) << c.err;
    one_run = read_file(dir.file("big.d"));
  }
  void TearDown() override {
    EXPECT_TRUE(dir_entries(dir.file("tmp")).empty()) << "a temporary listing was left behind";
  }
  Tchild run(const std::vector<std::string>& env) {
    std::filesystem::remove(dir.file("big.d"));
    std::filesystem::remove(dir.file("bin/runs"));
    return run_srcmix_in(dir, {"big.o"}, env);
  }
  size_t shard_runs() const {
    const std::string runs = read_file(dir.file("bin/runs"));
    size_t n = 0;
    for (size_t at = runs.find(" -j "); at != std::string::npos; at = runs.find(" -j ", at + 1))
      ++n;
    return n;
  }
};

TEST_F(Shards, TheOutputIsTheSameForEveryNumberOfJobs) {
  EXPECT_NE(one_run.find("#;  0;   return s ^ b;\n"), std::string::npos);
  for (const char* jobs : {"2", "3", "8", "16"}) {
    SCOPED_TRACE(jobs);
    const Tchild c = run({std::string("SRCMIX_JOBS=") + jobs});
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, "");
    EXPECT_GE(shard_runs(), 2u) << read_file(dir.file("bin/runs"));
    EXPECT_TRUE(read_file(dir.file("big.d")) == one_run);
  }
}

// A shard's failure is no failure of the run: one objdump of the whole object takes over, with
// its standard error passed through, so a warning is seen once.
TEST_F(Shards, AShardThatFailsGivesWayToOneRun) {
  const struct {
    const char* name;
    const char* in_shard;
    const char* warning;
  } cases[] = {
      {"a shard exits with 1", "exit 1", ""},
      {"a shard is killed", "kill -KILL $$", ""},
      {"a shard warns", "echo 'objdump: a shard warns' >&2", ""},
      {"a shard says much", "yes 'objdump: a long warning' | head -c 300000 >&2", ""},
      {"every run warns", ":", "echo 'objdump: warning: every run' >&2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install_objdump_wrapper(dir, c.in_shard, c.warning);
    const Tchild r = run({"SRCMIX_JOBS=4"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, *c.warning ? "objdump: warning: every run\n" : "");
    EXPECT_TRUE(read_file(dir.file("big.d")) == one_run);
    const std::string runs = read_file(dir.file("bin/runs"));
    EXPECT_EQ(runs.substr(runs.rfind('\n', runs.size() - 2) + 1), "-drl -- big.o\n");
  }
}

// Ctrl-C that ends a shard ends the run too, as it ends one objdump: nothing is run again.
TEST_F(Shards, AShardEndedByTheKeyboardEndsTheRun) {
  install_objdump_wrapper(dir, "kill -INT $$");
  const Tchild c = run({"SRCMIX_JOBS=4"});
  EXPECT_FALSE(c.exited);
  EXPECT_EQ(c.status, SIGINT);
  EXPECT_EQ(c.err, "error: unknown\nsrcmix: objdump was killed by signal 2 (Interrupt)\n");
  EXPECT_FALSE(file_exists(dir.file("big.d")));
  EXPECT_EQ(read_file(dir.file("bin/runs")).find("-drl -- big.o"), std::string::npos);
}

TEST_F(Shards, ASettingThatIsNoNumberIsSaidAndIgnored) {
  for (const char* value : {"many", "0", "-2", "3x", " -1", "4 ", " 4", "abc"}) {
    SCOPED_TRACE(value);
    const Tchild c = run({std::string("SRCMIX_JOBS=") + value});
    EXPECT_EQ(c.status, 0);
    EXPECT_EQ(c.err, std::string("srcmix: ignoring SRCMIX_JOBS='") + value +
                         "': not a whole number from 1 on\n");
    EXPECT_TRUE(read_file(dir.file("big.d")) == one_run);
  }
}

}  // namespace
