// Engine listing: the engine's lines reach both passes byte for byte however the -dr listing
// arrives, and a failure or a signal on the way leaves no temporary listing behind.
#include "run/engine_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "annotate/passes.h"
#include "io/output.h"
#include "proc/errors.h"
#include "proc/pool.h"
#include "proc/signals.h"
#include "tests/test_util.h"

namespace {

// Stand-in for the line engine: a place line before each instruction, counting them, and a
// function line before each block; it can be told to abort at a line.
class Tcounting_engine final : public Tline_engine {
 public:
  explicit Tcounting_engine(std::string source, int abort_at = 0)
      : source_(std::move(source)), abort_at_(abort_at) {}
  void add_line(std::string_view line, std::string& out) override {
    if (++lines_ == abort_at_) std::abort();
    if (line.size() > 2 && line.back() == ':' && line.find(" <") != std::string_view::npos) {
      out += "f():\n";
    } else if (line.rfind("  ", 0) == 0) {
      out += source_ + ":" + std::to_string(++instructions_) + "\n";
    }
    out.append(line);
    out += '\n';
  }
  Tcheck_table take_check_table() override { return std::exchange(check, {}); }

  Tcheck_table check;  // what the engine read for the line check, if anything

 private:
  std::string source_;
  int abort_at_;
  int lines_ = 0;
  int instructions_ = 0;
};

// What the counting engine makes of a listing, worked out line by line here.
std::string with_counted_lines(const std::string& listing, const std::string& source) {
  std::string out;
  int n = 0;
  for (size_t at = 0; at < listing.size();) {
    const size_t lf = listing.find('\n', at);
    const std::string line = listing.substr(at, lf == std::string::npos ? lf : lf - at);
    if (line.find(">:") != std::string::npos) out += "f():\n";
    if (line.rfind("  ", 0) == 0) out += source + ":" + std::to_string(++n) + "\n";
    out += line + (lf == std::string::npos ? "" : "\n");
    at = lf == std::string::npos ? listing.size() : lf + 1;
  }
  return out;
}

// All of a byte source, read through Tinput as the passes read it, in reads of `buffer` bytes.
std::string read_through(Tbytes& bytes, size_t buffer) {
  Tinput in(bytes, buffer);
  std::string text;
  size_t n = 0;
  for (const char* p = in.peek(n); n != 0; p = in.peek(n)) {
    text.append(p, n);
    in.consume(n);
  }
  EXPECT_FALSE(in.error());
  return text;
}

const std::string dr_listing =
    "\nf.o:     file format elf64-x86-64\n\n\nDisassembly of section .text:\n\n"
    "0000000000000000 <f>:\n   0:\t55                   \tpush   %rbp\n"
    "   1:\t48 89 e5             \tmov    %rsp,%rbp\n\t...\n"
    "\n0000000000000010 <g>:\n  10:\tc3                   \tret\n";

TEST(EngineListing, BothPassesReadTheEnginesLinesExactly) {
  const std::string no_final_line_feed = dr_listing.substr(0, dr_listing.size() - 1);
  const std::string long_line = dr_listing + "  20:\t" + std::string(300000, 'x') + "\n";
  for (const std::string* listing : {&dr_listing, &no_final_line_feed, &long_line}) {
    for (const size_t chunk : {size_t{1}, size_t{7}, Tengine_listing::default_chunk}) {
      SCOPED_TRACE(std::to_string(listing->size()) + " bytes in chunks of " +
                   std::to_string(chunk));
      Tdir dir;
      std::unique_ptr<Tbytes> dr = bytes_of(*listing);
      Tengine_listing engine_listing(*dr, engine_opened(std::make_unique<Tcounting_engine>("f.c")),
                                     dir.path, {}, chunk);
      const std::string expected = with_counted_lines(*listing, "f.c");
      EXPECT_TRUE(read_through(engine_listing, 5) == expected);
      EXPECT_TRUE(read_through(engine_listing, 64 << 10) == expected);  // after a rewind
      engine_listing.check_written();
      EXPECT_EQ(leftovers(dir.path).size(), 1u);
      EXPECT_TRUE(engine_listing.remove());
      EXPECT_TRUE(leftovers(dir.path).empty());
    }
  }
}

// The blocks the passes write from the engine's listing are those of the same listing read
// whole: the place lines the engine added name a source.
TEST(EngineListing, ThePassesAnnotateTheEnginesPlaceLines) {
  Tdir dir;
  const std::string source = dir.file("f.c");
  write_file(source, "int a;\nint b;\nint c;\nint d;\nint e;\n");
  const auto annotated = [&](Tbytes& listing) {
    const std::string out_path = dir.file("out");
    auto out = create_output(out_path.c_str());
    Ttables t;
    Tpasses passes(t);
    EXPECT_EQ(passes.scan(listing), 0);
    EXPECT_EQ(passes.write(listing, *out), 0);
    out->flush();
    return read_file(out_path);
  };
  std::unique_ptr<Tbytes> dr = bytes_of(dr_listing);
  Tengine_listing engine_listing(*dr, engine_opened(std::make_unique<Tcounting_engine>(source)),
                                 dir.path);
  const std::string from_engine = annotated(engine_listing);
  std::unique_ptr<Tbytes> whole = bytes_of(with_counted_lines(dr_listing, source));
  EXPECT_EQ(from_engine, annotated(*whole));
  EXPECT_NE(from_engine.find("#;  0; int c;\n"), std::string::npos) << from_engine;
  EXPECT_TRUE(engine_listing.remove());
}

// A -dr listing that cannot be read.
struct Tfailing_bytes final : Tbytes {
  ssize_t read_at(char*, size_t, off_t) override {
    errno = EIO;
    return -1;
  }
};

TEST(EngineListing, FailuresAreTheRunsAndLeaveNoFile) {
  Tdir dir;
  std::unique_ptr<Tbytes> dr = bytes_of(dr_listing);
  expect_failure(
      [&] {
        try {
          Tengine_listing listing(*dr, engine_opened(std::make_unique<Tcounting_engine>("f.c")),
                                  dir.file("none"));
        } catch (const Terr& e) {
          EXPECT_EQ(e.reason, "cannot create a temporary listing in '" + dir.file("none") +
                                  "': No such file or directory");
          throw e.text;
        }
      },
      "write tmpfile");
  Tfailing_bytes failing;
  Tengine_listing unreadable(failing, engine_opened(std::make_unique<Tcounting_engine>("f.c")),
                             dir.path);
  char buf[16];
  EXPECT_EQ(unreadable.read_at(buf, sizeof buf, 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(unreadable.remove());
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  Ttmpfs small(dir.file("small"), "size=16k");
  ASSERT_TRUE(small.mounted);
  std::unique_ptr<Tbytes> long_dr = bytes_of(dr_listing + std::string(100000, ' ') + "\n");
  Tengine_listing full(*long_dr, engine_opened(std::make_unique<Tcounting_engine>("f.c")),
                       small.path);
  const std::string text = read_through(full, 4096);
  EXPECT_LT(text.size(), 20000u);  // the listing ends where the disk did
  full.wait_ended();
  expect_failure(
      [&] {
        try {
          full.check_written();
        } catch (const Terr& e) {
          EXPECT_EQ(e.reason, "cannot write '" + full.path() + "': No space left on device");
          throw e.text;
        }
      },
      "write tmpfile");
  EXPECT_TRUE(full.remove());
  EXPECT_TRUE(leftovers(small.path).empty());
}

// A -dr listing that counts its reads.
struct Tcounted_bytes final : Tbytes {
  explicit Tcounted_bytes(std::unique_ptr<Tbytes> bytes) : bytes_(std::move(bytes)) {}
  ssize_t read_at(char* buf, size_t n, off_t at) override {
    ++reads;
    return bytes_->read_at(buf, n, at);
  }
  std::unique_ptr<Tbytes> bytes_;
  std::atomic<int> reads{0};
};

// An engine that runs out of memory at a line.
struct Tstarved_engine final : Tline_engine {
  void add_line(std::string_view line, std::string& out) override {
    if (line.find("mov") != std::string_view::npos) throw std::bad_alloc();
    out.append(line);
    out += '\n';
  }
};

// The thread takes the whole -dr listing without a reader; the line check's table that the
// opening read is handed over once; an opening that refuses reads none of it, and what the
// opening or the engine throws reaches the reader, where the scan would have met it; none leaves
// a file behind.
TEST(EngineListing, TheThreadRunsAheadAndItsEndsReachTheReader) {
  Tdir dir;
  const std::string expected = with_counted_lines(dr_listing, "f.c");
  {
    Tcounted_bytes dr(bytes_of(dr_listing));
    auto engine = std::make_unique<Tcounting_engine>("f.c");
    engine->check.read = true;
    Tengine_listing listing(dr, engine_opened(std::move(engine)), dir.path, {}, 7);
    listing.wait_ended();  // with nothing read
    EXPECT_EQ(read_file(listing.path()), expected);
    std::string why;
    EXPECT_TRUE(listing.opened(why));
    EXPECT_TRUE(listing.take_check_table().read);
    EXPECT_FALSE(listing.take_check_table().read);
    EXPECT_TRUE(read_through(listing, 5) == expected);
  }
  {
    Tcounted_bytes dr(bytes_of(dr_listing));
    Tengine_listing listing(
        dr,
        [](std::string& why) -> std::unique_ptr<Tline_engine> {
          why = "its DWARF holds a form objdump reads otherwise";
          return nullptr;
        },
        dir.path);
    std::string why;
    EXPECT_FALSE(listing.opened(why));
    EXPECT_EQ(why, "its DWARF holds a form objdump reads otherwise");
    char buf[16];
    EXPECT_EQ(listing.read_at(buf, sizeof buf, 0), 0);
    listing.wait_ended();
    EXPECT_EQ(dr.reads, 0);
  }
  {
    std::unique_ptr<Tbytes> dr = bytes_of(dr_listing);
    Tengine_listing listing(*dr, engine_opened(std::make_unique<Tstarved_engine>()), dir.path, {},
                            1);
    char buf[4096];
    off_t at = 0;
    const auto read_all = [&] {
      for (ssize_t got; (got = listing.read_at(buf, sizeof buf, at)) > 0;) at += got;
    };
    EXPECT_THROW(read_all(), std::bad_alloc);
    EXPECT_EQ(at, static_cast<off_t>(dr_listing.find("   1:")));  // the lines before it
    EXPECT_THROW(read_all(), std::bad_alloc);                     // and again, for the write pass
  }
  {
    std::unique_ptr<Tbytes> dr = bytes_of(dr_listing);
    Tengine_listing listing(
        *dr, [](std::string&) -> std::unique_ptr<Tline_engine> { throw std::bad_alloc(); },
        dir.path);
    std::string why;
    EXPECT_THROW(listing.opened(why), std::bad_alloc);
  }
  EXPECT_TRUE(leftovers(dir.path).empty());
}

// A listing ended while its thread waits for an objdump that goes on: the wait is interrupted,
// and the listing and the objdump go at once.
TEST(EngineListing, EndsWhileTheDrListingWaits) {
  Tdir dir;
  ASSERT_EQ(::mkdir(dir.file("tmp").c_str(), 0700), 0);
  write_file(dir.file("f.o"), "object");
  install_objdump_script(dir,
                         "echo $$ > \"$d/pid\"\n"
                         "printf '  0:\\tc3\\tret\\n'\n"
                         "exec sleep 100\n");
  Tpool_setup setup{dir.file("bin/objdump"), dir.file("f.o"), dir.file("tmp")};
  setup.lines = false;
  {
    Tpool disassembly(setup, {});
    Tengine_listing listing(disassembly.listing(),
                            engine_opened(std::make_unique<Tcounting_engine>("f.c")),
                            dir.file("tmp"), [&] { disassembly.interrupt_reads(); });
    char buf[64];
    EXPECT_GT(listing.read_at(buf, sizeof buf, 0), 0);
    listing.stop();  // a hang here is the test's timeout
    EXPECT_TRUE(listing.remove());
  }
  EXPECT_TRUE(process_gone(std::stoi(read_file(dir.file("bin/pid")))));
  EXPECT_TRUE(leftovers(dir.file("tmp")).empty());
}

// In a child process, which dies: srcmix's signals, a -dr run of a stand-in objdump that
// writes its listing slowly, read through the counting engine until the end or the signal.
[[noreturn]] void read_engine_listing(const Tdir& dir, int abort_at) {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  Tsignals signals;
  Tpool_setup setup{dir.file("bin/objdump"), dir.file("f.o"), dir.file("tmp")};
  setup.lines = false;
  Tpool disassembly(setup, {});
  Tengine_listing listing(
      disassembly.listing(), engine_opened(std::make_unique<Tcounting_engine>("f.c", abort_at)),
      dir.file("tmp"), [&] { disassembly.interrupt_reads(); }, 16);
  std::string text = read_through(listing, 16);
  std::_Exit(text.empty() ? 3 : 4);  // never reached: the signal or the abort comes first
}

TEST(EngineListing, ASignalOrAFaultInTheEngineLeavesNothing) {
  const struct {
    const char* name;
    int abort_at;
    int sig;
  } cases[] = {{"SIGTERM while the engine reads", 0, SIGTERM},
               {"SIGHUP while the engine reads", 0, SIGHUP},
               {"abort() in the engine", 12, SIGABRT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tdir dir;
    ASSERT_EQ(::mkdir(dir.file("tmp").c_str(), 0700), 0);
    write_file(dir.file("f.o"), "object");
    install_objdump_script(dir,
                           "echo $$ > \"$d/pid\"\n"
                           "case \"$1\" in -dr) ;; *) exit 1 ;; esac\n"
                           "i=0; while [ $i -lt 300 ]; do printf '  %x:\\tc3\\tret\\n' $i; "
                           "i=$((i+1)); sleep 0.01; done\n");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) read_engine_listing(dir, c.abort_at);
    if (c.abort_at == 0) {
      // The -dr listing's file and the engine's.
      while (!file_exists(dir.file("bin/pid")) || leftovers(dir.file("tmp")).size() < 2) {
        ::usleep(1000);
      }
      ::usleep(100000);  // the engine has taken some lines by now
      ::kill(child, c.sig);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
    EXPECT_TRUE(process_gone(std::stoi(read_file(dir.file("bin/pid")))));
    EXPECT_TRUE(leftovers(dir.file("tmp")).empty());
  }
}

}  // namespace
