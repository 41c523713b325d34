// The process contract: full disks, limits, signals at any moment and inherited state lose no
// data, and leave no temporary file and no objdump behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

const std::string old_listing = "the last good listing\n";

// ThreadSanitizer reserves terabytes of address space at start, and AddressSanitizer's runtime
// does not load in 10 MB, so under such a limit srcmix would fail before it ran, and a row that
// expects a failure would pass for nothing.
#if defined(SRCMIX_TSAN) || defined(__SANITIZE_ADDRESS__)
constexpr bool address_space_can_be_limited = false;
#else
constexpr bool address_space_can_be_limited = true;
#endif

struct Process : ::testing::Test {
  Tdir dir;
  void SetUp() override {
    write_file(dir.file("prog.o"), "object");
    install_fake_objdump(dir, "");
  }
  void TearDown() override {
    EXPECT_TRUE(leftovers(dir.file("tmp")).empty()) << "a temporary listing was left behind";
    EXPECT_TRUE(leftovers(dir.path).empty()) << "a new output was left behind";
  }
  // srcmix on prog.o, started through sh with these commands first (ulimit, trap).
  Tchild run_after(const std::string& shell_commands, const std::vector<std::string>& env = {}) {
    const std::string script = shell_commands + "; exec \"$0\" \"$@\"";
    Tspawned child({"sh", "-c", script, SRCMIX_BIN, "prog.o"}, dir.path, srcmix_env(dir, env));
    return child.wait(30);
  }
  // A listing of about this many bytes, from a stand-in objdump.
  void install_long_listing(size_t bytes) {
    install_objdump_script(dir,
                           "yes 'a line of a long listing, long enough to fill disks' | head -c " +
                               std::to_string(bytes) + "\n");
  }
};

TEST_F(Process, FullDisksLoseNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  const std::string tmp = dir.file("tmp");
  const std::string full_file_error = "': No space left on device\n";
  // A 1 MB listing into a TMPDIR of 16 KiB, empty or already full, and into an output directory
  // of 64 KiB.
  {
    Ttmpfs small(dir.file("small-tmp"), "size=16k");
    ASSERT_TRUE(small.mounted);
    for (bool already_full : {false, true}) {
      SCOPED_TRACE(already_full ? "TMPDIR already full" : "TMPDIR runs full");
      if (already_full) write_file(small.path + "/filler", std::string(16 << 10, 'f'));
      write_file(dir.file("prog.d"), old_listing);
      install_long_listing(1000000);
      const Tchild c = run_after(":", {"TMPDIR=" + small.path});
      ASSERT_TRUE(c.exited);
      EXPECT_EQ(c.status, 1);
      EXPECT_EQ(
          c.err.rfind("error: write tmpfile\nsrcmix: cannot write '" + small.path + "/srcmix.", 0),
          0u)
          << c.err;
      EXPECT_EQ(c.err.substr(c.err.size() - full_file_error.size()), full_file_error);
      EXPECT_EQ(read_file(dir.file("prog.d")), old_listing);
      EXPECT_TRUE(leftovers(small.path).empty());
    }
  }
  Ttmpfs out_dir(dir.file("out"), "size=64k");
  ASSERT_TRUE(out_dir.mounted);
  write_file(out_dir.path + "/prog.o", "object");
  write_file(out_dir.path + "/prog.d", old_listing);
  install_long_listing(1000000);
  Tspawned child(srcmix_argv({"prog.o"}), out_dir.path, srcmix_env(dir));
  const Tchild c = child.wait(30);
  ASSERT_TRUE(c.exited);
  EXPECT_EQ(c.status, 1);
  EXPECT_EQ(c.err, "error: write output file\nsrcmix: cannot write 'prog.d" + full_file_error);
  EXPECT_EQ(read_file(out_dir.path + "/prog.d"), old_listing);
  EXPECT_TRUE(leftovers(out_dir.path).empty());
}

// A file size limit (srcmix ignores SIGXFSZ, so the write fails) on the listing or on the
// output, or too little memory: the old output stays as it was, whatever the run could say.
TEST_F(Process, ResourceLimitsLoseNothing) {
  write_file(dir.file("s.c"), "int s;\n");
  std::string references;
  for (int i = 0; i < 30000; ++i) references += "s.c:1\n";  // 180 kB, its output 2.5 MB
  const struct {
    const char* limit;
    bool long_listing;
    bool address_space = false;
  } cases[] = {{"ulimit -f 64", true}, {"ulimit -f 1000", false}, {"ulimit -v 10000", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    if (c.address_space && !address_space_can_be_limited) {
      std::printf("skipped '%s': the sanitizer's runtime cannot start under it\n", c.limit);
      continue;
    }
    write_file(dir.file("prog.d"), old_listing);
    if (c.long_listing) {
      install_long_listing(1000000);
    } else {
      install_fake_objdump(dir, references);
    }
    const Tchild r = run_after(c.limit);
    EXPECT_TRUE(r.exited) << "ended by signal " << r.status;
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(read_file(dir.file("prog.d")) == old_listing);
  }
}

// Twenty runs at once, each with a listing of its own: the output is one run's listing, whole.
TEST_F(Process, ConcurrentRunsNeverMix) {
  // The runs wait for one another, so that all of them write at the same time.
  install_objdump_script(dir,
                         "while [ ! -e \"$d/go\" ]; do sleep 0.01; done\n"
                         "yes \"run $$\" | head -n 200000\n");
  std::vector<std::unique_ptr<Tspawned>> runs;
  for (int i = 0; i < 20; ++i) {
    runs.push_back(std::make_unique<Tspawned>(srcmix_argv({"prog.o"}), dir.path, srcmix_env(dir)));
  }
  write_file(dir.file("bin/go"), "");
  for (auto& run : runs) EXPECT_EQ(run->wait().status, 0);
  const std::string out = read_file(dir.file("prog.d"));
  const std::string line = out.substr(0, out.find('\n') + 1);
  std::string expected;
  for (int i = 0; i < 200000; ++i) expected += line;
  EXPECT_TRUE(out == expected + "\n") << out.size() << " bytes";
}

// Every deadly signal, sent to srcmix alone at moments spread over objdump's run and the
// writer's: the old output intact or the new one whole, the right end, no objdump left.
TEST_F(Process, SignalsAtAnyMomentLeaveNothingBehind) {
  std::string source, listing;
  for (int i = 1; i <= 40; ++i) source += "source line " + std::to_string(i) + "\n";
  for (int i = 0; i < 60000; ++i) listing += "s.c:" + std::to_string(i % 40 + 1) + "\n";
  write_file(dir.file("s.c"), source);
  write_file(dir.file("bin/part"), listing);
  install_objdump_script(dir,
                         "echo $$ > \"$d/pid\"; cat \"$d/part\"; sleep 0.03; cat \"$d/part\"\n");
  write_file(dir.file("prog.d"), old_listing);
  ASSERT_EQ(run_after("ulimit -c 0").status, 0);
  const std::string complete = read_file(dir.file("prog.d"));
  const int signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
  for (int i = 0; i < 48; ++i) {
    const int sig = signals[i % 4];
    const int delay_ms = i * 5 % 240;
    SCOPED_TRACE("signal " + std::to_string(sig) + " after " + std::to_string(delay_ms) + " ms");
    write_file(dir.file("prog.d"), old_listing);
    std::filesystem::remove(dir.file("bin/pid"));
    Tspawned child({"sh", "-c", "ulimit -c 0; exec \"$0\" \"$@\"", SRCMIX_BIN, "prog.o"}, dir.path,
                   srcmix_env(dir));
    ::usleep(static_cast<useconds_t>(delay_ms * 1000));
    ::kill(child.pid, sig);
    const Tchild c = child.wait(30);
    const std::string out = read_file(dir.file("prog.d"));
    // A signal after the rename finds the new output whole.
    EXPECT_TRUE(out == complete || (!c.exited && out == old_listing)) << out.size() << " bytes";
    EXPECT_EQ(c.status, c.exited ? 0 : sig) << c.err;
    // objdump may be ended between making its pid file and writing to it.
    const std::string pid = read_file(dir.file("bin/pid"));
    if (!pid.empty()) {
      EXPECT_TRUE(process_gone(std::stoi(pid)));
    }
    EXPECT_TRUE(leftovers(dir.file("tmp")).empty());
    EXPECT_TRUE(leftovers(dir.path).empty());
  }
}

// Ctrl-C typed on the terminal ends objdump, which srcmix passes it on to (objdump runs in a
// process group of its own), and srcmix dies of it too after its clean-up, so a shell loop
// around it stops instead of going on with the next file; once objdump has ended (here during a
// long scan of paths that name no file), Ctrl-C ends srcmix itself.
TEST_F(Process, CtrlCStopsAShellLoop) {
  write_file(dir.file("next.o"), "object");
  std::string missing;
  for (int i = 0; i < 200000; ++i) missing += "/nonexistent/dir/a" + std::to_string(i) + ".c:1\n";
  write_file(dir.file("bin/part"), missing);
  const struct {
    const char* name;
    const char* script;
    const char* err;
  } cases[] = {
      {"while objdump runs", ": > \"$d/started\"; exec sleep 60\n",
       "error: unknown\nsrcmix: objdump was killed by signal 2 (Interrupt)\n"},
      {"after objdump has ended", "cat \"$d/part\"; : > \"$d/started\"\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file("bin/inputs"));
    std::filesystem::remove(dir.file("bin/started"));
    install_objdump_script(dir, "echo \"$3\" >> \"$d/inputs\"\n" + std::string(c.script));
    Tspawned loop({"bash", "-c", "for f in prog.o next.o; do \"$0\" \"$f\"; done", SRCMIX_BIN},
                  dir.path, srcmix_env(dir), {.terminal = true});
    for (int i = 0; i < 2000 && !file_exists(dir.file("bin/started")); ++i) ::usleep(5000);
    ASSERT_TRUE(file_exists(dir.file("bin/started")));
    ::usleep(20000);  // objdump has ended, or sleeps
    loop.type("\x03");
    const Tchild r = loop.wait(20);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.status, SIGINT);
    EXPECT_EQ(read_file(dir.file("bin/inputs")), "prog.o\n");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(file_exists(dir.file("prog.d")));
  }
}

// A signal from another process (kill -INT to srcmix alone, as a supervisor sends it) or a fault
// while objdump runs, here a wrapper script that runs objdump without exec: the run ends with
// the wrapper and its objdump, the old output stays, and srcmix dies of the signal; a fault
// says so first.
TEST_F(Process, ASignalFromElsewhereEndsTheRunAndEveryObjdump) {
  install_objdump_script(dir,
                         "echo $$ > \"$d/pid\"\n"
                         "sh -c 'echo $$ > \"$0/inner\"; exec sleep 60' \"$d\"\n"
                         "echo listed\n");
  const std::string bus_line =
      "error: unknown\nsrcmix: a file mapped in memory was cut short (SIGBUS), most likely "
      "rewritten during the run\n";
  const std::string segv_line =
      "error: unknown\nsrcmix: an invalid memory access (SIGSEGV), such as a stack overflow\n";
  const struct {
    int sig;
    std::string err;
  } cases[] = {
      {SIGINT, ""}, {SIGQUIT, ""}, {SIGTERM, ""}, {SIGBUS, bus_line}, {SIGSEGV, segv_line}};
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    write_file(dir.file("prog.d"), old_listing);
    for (const char* f : {"bin/pid", "bin/inner"}) std::filesystem::remove(dir.file(f));
    Tspawned child({"sh", "-c", "ulimit -c 0; exec \"$0\" \"$@\"", SRCMIX_BIN, "prog.o"}, dir.path,
                   srcmix_env(dir));
    for (int i = 0; i < 2000 && read_file(dir.file("bin/inner")).empty(); ++i) ::usleep(5000);
    ASSERT_FALSE(read_file(dir.file("bin/inner")).empty());
    ::kill(child.pid, c.sig);
    const Tchild r = child.wait(20);
    EXPECT_FALSE(r.exited);
    EXPECT_EQ(r.status, c.sig);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(dir.file("prog.d")), old_listing);
    EXPECT_TRUE(process_gone(std::stoi(read_file(dir.file("bin/pid")))));
    EXPECT_TRUE(process_gone(std::stoi(read_file(dir.file("bin/inner")))));
    EXPECT_TRUE(leftovers(dir.file("tmp")).empty());
  }
}

// The kernel sends SIGXCPU once srcmix has used the second of CPU time that `ulimit -t` allows
// (here on a long scan of paths that name no file; objdump lifts the limit for itself): srcmix
// dies of it after ending objdump and removing its files, as of any deadly signal.
TEST_F(Process, ACpuTimeLimitEndsTheRunCleanly) {
  install_objdump_script(
      dir,
      "echo $$ > \"$d/pid\"; ulimit -S -t unlimited\n"
      "exec awk 'BEGIN { for (i = 0; i < 2500000; ++i) print \"/n/\" i \".c:1\" }'\n");
  write_file(dir.file("prog.d"), old_listing);
  const Tchild c = run_after("ulimit -c 0; ulimit -S -t 1");
  EXPECT_FALSE(c.exited);
  EXPECT_EQ(c.status, SIGXCPU) << c.err;
  EXPECT_EQ(read_file(dir.file("prog.d")), old_listing);
  EXPECT_TRUE(process_gone(std::stoi(read_file(dir.file("bin/pid")))));
}

// A signal ignored when srcmix starts (as under nohup, or SIGINT in a shell's background job)
// stays ignored by srcmix, and objdump inherits that.
TEST_F(Process, ASignalIgnoredAtTheStartStaysIgnored) {
  install_objdump_script(dir,
                         "grep SigIgn /proc/$$/status | cut -f2 > \"$d/ignored\"\n"
                         "echo $$ > \"$d/pid\"; : > \"$d/started\"; sleep 0.3; echo listed\n");
  const struct {
    const char* name;
    int sig;
  } cases[] = {{"USR1", SIGUSR1}, {"TERM", SIGTERM}, {"INT", SIGINT}, {"ALRM", SIGALRM}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file("bin/started"));
    std::filesystem::remove(dir.file("prog.d"));
    Tspawned child(
        {"sh", "-c", std::string("trap '' ") + c.name + "; exec \"$0\" prog.o", SRCMIX_BIN},
        dir.path, srcmix_env(dir), {.own_group = true});
    for (int i = 0; i < 2000 && !file_exists(dir.file("bin/started")); ++i) ::usleep(5000);
    ASSERT_TRUE(file_exists(dir.file("bin/started")));
    ::kill(-child.pid, c.sig);
    ::kill(-std::stoi(read_file(dir.file("bin/pid"))), c.sig);  // objdump's own group
    const Tchild r = child.wait(20);
    ASSERT_TRUE(r.exited) << "ended by signal " << r.status;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir.file("prog.d")), "listed\n\n");
    const uint64_t ignored = std::stoull(read_file(dir.file("bin/ignored")), nullptr, 16);
    EXPECT_NE(ignored & (uint64_t{1} << (c.sig - 1)), 0u) << std::hex << ignored;
  }
}

// Inherited dispositions and descriptors change nothing in the output.
TEST_F(Process, InheritedStateChangesNothing) {
  write_file(dir.file("s.c"), "x\n");
  install_objdump_script(dir,
                         "[ -z \"$WARN\" ] || echo 'objdump: warning' >&2\n"
                         "for l in /proc/$$/fd/*; do readlink \"$l\"; done > \"$d/fds\"\n"
                         "echo listed; echo s.c:abc\n");
  const std::string expected = "listed\ns.c:abc\n\n";
  const std::string warn = "WARN=1";  // objdump warns on its standard error
  const struct {
    const char* name;
    std::vector<std::string> argv;
    Tspawn_options options;
    std::string env;
  } cases[] = {
      {"SIGCHLD ignored", {"bash", "-c", "trap '' CHLD; exec \"$0\" prog.o", SRCMIX_BIN}, {}, warn},
      {"standard error closed", srcmix_argv({"prog.o"}), {.closed = {2}}, warn},
      {"all standard streams closed", srcmix_argv({"prog.o"}), {.closed = {0, 1, 2}}, warn},
      // srcmix's own notice meets the broken pipe: its write fails, srcmix does not die of it.
      {"standard error a pipe nobody reads", srcmix_argv({"prog.o"}), {.broken_stderr = true}, ""},
      // A shell's own descriptors, as an interactive one leaves them open.
      {"descriptors 10 and 251 inherited",
       {"bash", "-c", "exec 10<inherited-10 251<inherited-251; exec \"$0\" prog.o", SRCMIX_BIN},
       {},
       ""},
  };
  write_file(dir.file("inherited-10"), "");
  write_file(dir.file("inherited-251"), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file("prog.d"));
    Tspawned child(c.argv, dir.path,
                   srcmix_env(dir, c.env.empty() ? std::vector<std::string>{}
                                                 : std::vector<std::string>{c.env}),
                   c.options);
    const Tchild r = child.wait(20);
    ASSERT_TRUE(r.exited) << "ended by signal " << r.status;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(dir.file("prog.d")), expected);
    const std::string fds = read_file(dir.file("bin/fds"));
    EXPECT_EQ(fds.find("srcmix."), std::string::npos) << fds;  // no listing, no new output
    EXPECT_EQ(fds.find("prog."), std::string::npos) << fds;
    EXPECT_EQ(fds.find("inherited-"), std::string::npos) << fds;
  }
}

// Limits of the host and of hostile names: many sources under a low descriptor limit, a FIFO as
// the input, a /proc file that reads without end, many names that are no sources.
TEST_F(Process, HostLimitsChangeNothing) {
  std::string many;
  for (int i = 0; i < 300; ++i) {
    write_file(dir.file("s" + std::to_string(i) + ".c"), "line of " + std::to_string(i) + "\n");
    many += "s" + std::to_string(i) + ".c:1\n";
  }
  install_fake_objdump(dir, many);
  Tchild c = run_after("ulimit -n 64");
  EXPECT_EQ(c.status, 0) << c.err;
  const std::string out = read_file(dir.file("prog.d"));
  EXPECT_NE(out.find("#;  0; line of 299\n"), std::string::npos);
  size_t blocks = 0;
  for (size_t at = out.find("#;  0; "); at != std::string::npos; at = out.find("#;  0; ", at + 1)) {
    ++blocks;
  }
  EXPECT_EQ(blocks, 300u);

  std::string labels;
  for (int i = 0; i < 60000; ++i) labels += "label" + std::to_string(i) + ":\n";
  install_fake_objdump(dir, labels + "/proc/self/pagemap:4000000000\ns0.c:1\n");
  std::filesystem::remove(dir.file("prog.o"));
  ASSERT_EQ(::mkfifo(dir.file("prog.o").c_str(), 0600), 0);
  Tspawned child(srcmix_argv({"prog.o"}), dir.path, srcmix_env(dir));
  c = child.wait(20);
  ASSERT_FALSE(c.timed_out);
  EXPECT_EQ(c.status, 0) << c.err;
  const std::string tail = read_file(dir.file("prog.d")).substr(labels.size());
  EXPECT_EQ(
      tail.rfind(
          "/proc/self/pagemap:4000000000\n#; \n#;   [ 4000000000 ] (\"/proc/self/pagemap\")\n", 0),
      0u);
  EXPECT_NE(tail.find("s0.c:1\n#; \n#; <<[ 00001 ] (\"s0.c\")\n#; \n#; ===\n#;  0; line of 0\n"),
            std::string::npos);
}

}  // namespace
