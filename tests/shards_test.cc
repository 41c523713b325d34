// srcmix with objdump in shards, end to end: the same .d for every number of jobs, and one run
// of objdump whenever a shard fails, is killed or warns.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

// One object for every test: compiling it takes a moment. About 115 kB of code.
const Tcompiled& big_object() {
  return compiled_once("big.c", c_table_functions(1200),
                       {"gcc", "-O0", "-g", "-c", "big.c", "-o", "big.o"});
}

// An object of 100,000 small code sections, whose plan takes srcmix some 70 ms: time to be
// signalled before any objdump starts.
struct Tmany_sections {
  Tdir dir;
  bool built = false;
  Tmany_sections() {
    if (!on_path("as")) return;
    std::string text;
    for (int i = 0; i < 100000; ++i) {
      const std::string f = "f" + std::to_string(i);
      text +=
          ".section .text." + f + ",\"ax\",@progbits\n.globl " + f + "\n" + f + ":\n nop\n ret\n";
    }
    write_file(dir.file("many.s"), text);
    built = run_program({"as", "many.s", "-o", "many.o"}, dir.path, {}).status == 0;
  }
};

const Tmany_sections& many_sections() {
  static const Tmany_sections object;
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
    if (!big_object().built || !on_path("objdump")) GTEST_SKIP() << "no gcc or objdump";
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
  // Whether one run of the whole object came after shards; one may come before them, started
  // while the plan was made.
  bool whole_run_after_shards() const {
    bool shards = false;
    for (const std::string& run : split_lines(read_file(dir.file("bin/runs")))) {
      const bool shard = run.find(" -j ") != std::string::npos;
      if (shards && !shard && run.find("-- big.o") != std::string::npos) return true;
      shards = shards || shard;
    }
    return false;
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
      {"a shard's first block is named otherwise",
       "/usr/bin/objdump \"$@\" | sed '0,/ <f/s/ <f/ <g/'; exit 0", ""},
  };
  // With the line engine, the parts and the run that takes over list -dr.
  const std::string engine_run = "-dr -- big.o\n";
  for (const auto& c : cases) {
    for (const std::string engine : {"objdump", "dwarf"}) {
      SCOPED_TRACE(std::string(c.name) + ", SRCMIX_ENGINE=" + engine);
      install_objdump_wrapper(dir, c.in_shard, c.warning);
      const Tchild r = run({"SRCMIX_JOBS=4", "SRCMIX_ENGINE=" + engine});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, *c.warning ? "objdump: warning: every run\n" : "");
      EXPECT_TRUE(read_file(dir.file("big.d")) == one_run);
      const std::string runs = read_file(dir.file("bin/runs"));
      EXPECT_EQ(runs.substr(runs.rfind('\n', runs.size() - 2) + 1),
                engine == "objdump" ? "-drl -- big.o\n" : engine_run);
    }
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
  EXPECT_FALSE(whole_run_after_shards());
}

// A moment of a run with several parts, made by the stand-in objdump: markers (files in bin/
// whose names start with `marker`) say that it has come.
struct Tmoment {
  const char* name;
  const char* object;
  std::string objdump;  // the stand-in's script, after it notes its pid
  const char* marker;
  size_t markers;
  bool objdump_runs;  // then Ctrl-C ends an objdump, and srcmix says so
  std::vector<std::string> env{};
};

size_t markers(const Tdir& dir, const std::string& prefix) {
  size_t n = 0;
  for (const std::string& name : dir_entries(dir.file("bin"))) n += name.rfind(prefix, 0) == 0;
  return n;
}

// objdump after a pause of its own, in the same process: perl sleeps, then becomes objdump. The
// question of its version, which comes before any part, is answered at once.
const std::string slow_objdump =
    "case \"$1\" in --version) exec /usr/bin/objdump \"$@\" ;; esac\n"
    "exec perl -e 'sleep 5; exec @ARGV' /usr/bin/objdump \"$@\"\n";

// Every deadly signal, at every moment of a run in parts: srcmix dies of it, no objdump outlives
// it, no temporary file and no new output stays, and the old output is untouched. SIGINT is
// typed on srcmix's terminal as Ctrl-C; the others are sent to srcmix alone. One case a moment,
// each with its own time.
struct ShardsAtAMoment : Shards, testing::WithParamInterface<size_t> {};

TEST_P(ShardsAtAMoment, EveryDeadlySignalLeavesNothingBehind) {
  ASSERT_EQ(::mkfifo(dir.file("out.fifo").c_str(), 0600), 0);
  const Tmoment moments[] = {
      {"while several parts run", "big.o",
       "case \"$*\" in *\" -j \"*) : > \"$d/part.$$\" ;; esac\n" + slow_objdump, "part.", 2, true},
      // The plan of objdump's -drl: the line engine would first ask objdump's version.
      {"during the planning", "many.o", "exit 1\n", "", 0, false, {"SRCMIX_ENGINE=objdump"}},
      // The output is a FIFO that nobody reads: srcmix waits to open it after the last part.
      {"after the last part",
       "big.o",
       "/usr/bin/objdump \"$@\"; : > \"$d/ended.$$\"\n",
       "ended.",
       2,
       false,
       {"SRCMIX_OUTPUT=" + dir.file("out.fifo")}},
      // The run started while planning comes before any part failed: it leaves no marker.
      {"during the run that takes over", "big.o",
       "case \"$*\" in *\" -j \"*) : > \"$d/failed\"; exit 1 ;; esac\n"
       "[ -e \"$d/failed\" ] && : > \"$d/whole\"\n" +
           slow_objdump,
       "whole", 1, true},
  };
  const struct {
    const char* name;
    int sig;
  } signals[] = {{"TERM", SIGTERM}, {"HUP", SIGHUP},   {"USR1", SIGUSR1},
                 {"ALRM", SIGALRM}, {"XCPU", SIGXCPU}, {"INT", SIGINT}};
  if (many_sections().built) {
    write_file(dir.file("many.o"), read_file(many_sections().dir.file("many.o")));
  }
  const std::string old_listing = "the last good listing\n";
  const Tmoment& m = moments[GetParam()];
  if (!file_exists(dir.file(m.object))) GTEST_SKIP() << "no " << m.object;
  for (const auto& s : signals) {
    SCOPED_TRACE(std::string(m.name) + ", SIG" + s.name);
    for (const std::string& name : dir_entries(dir.file("bin"))) {
      if (name != "objdump") std::filesystem::remove(dir.file("bin/" + name));
    }
    const std::string out = dir.file(std::string(m.object, 0, std::strlen(m.object) - 2) + ".d");
    write_file(out, old_listing);
    install_objdump_script(dir, "echo $$ >> \"$d/pids\"\n" + m.objdump);
    std::vector<std::string> env = m.env;
    env.push_back("SRCMIX_JOBS=4");
    Tspawned child({"sh", "-c", "ulimit -c 0; exec \"$0\" \"$@\"", SRCMIX_BIN, m.object}, dir.path,
                   srcmix_env(dir, env), {.own_group = true, .terminal = s.sig == SIGINT});
    // The planning follows the making of the new output file beside the old one.
    for (int i = 0; i < 20000; ++i) {
      if (*m.marker == '\0' ? !leftovers(dir.path).empty() : markers(dir, m.marker) >= m.markers)
        break;
      ::usleep(500);
    }
    if (*m.marker != '\0') ::usleep(100000);  // the parts that start with them, or end
    if (s.sig == SIGINT) {
      child.type("\x03");
    } else {
      ::kill(child.pid, s.sig);
    }
    const Tchild c = child.wait(30);
    EXPECT_FALSE(c.exited);
    EXPECT_EQ(c.status, s.sig);
    EXPECT_EQ(c.err, s.sig == SIGINT && m.objdump_runs
                         ? "error: unknown\nsrcmix: objdump was killed by signal 2 (Interrupt)\n"
                         : "");
    if (*m.marker == '\0') {
      EXPECT_FALSE(file_exists(dir.file("bin/pids"))) << "objdump ran";
    }
    for (const std::string& pid : split_lines(read_file(dir.file("bin/pids")))) {
      if (!pid.empty()) {
        EXPECT_TRUE(process_gone(std::stoi(pid))) << pid;
      }
    }
    EXPECT_TRUE(leftovers(dir.file("tmp")).empty());
    EXPECT_TRUE(leftovers(dir.path).empty());
    EXPECT_EQ(read_file(out), old_listing);
  }
}

std::string moment_name(const testing::TestParamInfo<size_t>& info) {
  const char* names[] = {"WhileSeveralPartsRun", "DuringThePlanning", "AfterTheLastPart",
                         "DuringTheRunThatTakesOver"};
  return names[info.param];
}

INSTANTIATE_TEST_SUITE_P(Moments, ShardsAtAMoment, testing::Range<size_t>(0, 4), moment_name);

// A TMPDIR that runs full under the parts' listings is the run's failure, as it is for one
// run: nothing is run again.
TEST_F(Shards, AFullTmpdirEndsTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  Ttmpfs small(dir.file("small-tmp"), "size=64k");
  ASSERT_TRUE(small.mounted);
  write_file(dir.file("big.d"), "the last good listing\n");
  std::filesystem::remove(dir.file("bin/runs"));
  const Tchild c = run_srcmix_in(dir, {"big.o"}, {"SRCMIX_JOBS=4", "TMPDIR=" + small.path});
  ASSERT_TRUE(c.exited);
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(
      c.err.rfind("error: write tmpfile\nsrcmix: cannot write '" + small.path + "/srcmix.", 0), 0u)
      << c.err;
  EXPECT_NE(c.err.find("': No space left on device\n"), std::string::npos) << c.err;
  EXPECT_GE(shard_runs(), 2u);
  EXPECT_FALSE(whole_run_after_shards());
  EXPECT_EQ(read_file(dir.file("big.d")), "the last good listing\n");
  EXPECT_TRUE(leftovers(small.path).empty());
}

// One value end to end; the settings' unit test has the others.
TEST_F(Shards, ASettingThatIsNoNumberIsSaidAndIgnored) {
  const Tchild c = run({"SRCMIX_JOBS= 4"});
  EXPECT_EQ(c.status, 0);
  EXPECT_EQ(c.err, "srcmix: ignoring SRCMIX_JOBS=' 4': not a whole number from 1 on\n");
  EXPECT_TRUE(read_file(dir.file("big.d")) == one_run);
}

}  // namespace
