// Signals: the registries hold what can exist at once and refuse more; a fault in any thread
// cleans up as a signal sent to srcmix does.
#include "proc/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "proc/jobs.h"
#include "proc/objdump.h"
#include "proc/temp_file.h"
#include "tests/test_util.h"

namespace {

TEST(ChildRegistry, NoChildStartsBeyondTheMostJobs) {
  Tdir dir;
  const Tfd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::vector<std::unique_ptr<Tobjdump>> running;
  for (unsigned i = 0; i < most_jobs; ++i) {
    running.push_back(
        std::make_unique<Tobjdump>("sleep", std::vector<std::string>{"30"}, null.get()));
    ASSERT_EQ(running.back()->start_error(), 0);
  }
  const std::string marker = dir.file("started");
  Tobjdump refused("sh", {"-c", ": > '" + marker + "'"}, null.get());
  EXPECT_EQ(refused.start_error(), EAGAIN);
  EXPECT_FALSE(exited_cleanly(refused.wait()));
  running.clear();  // killed and reaped, their slots free again
  EXPECT_FALSE(file_exists(marker));
  Tobjdump after("sh", {"-c", ": > '" + marker + "'"}, null.get());
  EXPECT_EQ(after.start_error(), 0);
  EXPECT_TRUE(exited_cleanly(after.wait()));
  EXPECT_TRUE(file_exists(marker));
}

// Every part's temporary files and the output's fit; one more is refused before it exists.
TEST(FileRegistry, NoFileIsCreatedBeyondItsSlots) {
  Tdir dir;
  std::vector<std::unique_ptr<Ttemp_file>> files;
  for (unsigned i = 0; i < most_temp_files; ++i) {
    files.push_back(Ttemp_file::create(dir.path, "srcmix."));
    ASSERT_NE(files.back(), nullptr);
  }
  EXPECT_EQ(Ttemp_file::create(dir.path, "srcmix."), nullptr);
  EXPECT_EQ(errno, EMFILE);
  EXPECT_EQ(dir_entries(dir.path).size(), most_temp_files);
  files.pop_back();
  EXPECT_NE(Ttemp_file::create(dir.path, "srcmix."), nullptr);
  files.clear();
  EXPECT_TRUE(dir_entries(dir.path).empty());
}

// Deeper until the stack runs out; the flag keeps the compiler from seeing that it never ends.
volatile bool go_deeper = true;
int overflow_stack(int depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (!go_deeper) return 0;
  return overflow_stack(depth + 1) + frame[0];
}

// A read of a mapped file's page after the file was cut short, as when an object is rewritten
// while it is read through its mapping.
void read_past_a_cut_mapping() {
  char name[] = "/tmp/srcmix-mapped.XXXXXX";
  const int fd = ::mkstemp(name);
  ::unlink(name);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (fd < 0 || ::ftruncate(fd, page) != 0) return;
  void* map = ::mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED || ::ftruncate(fd, 0) != 0) return;
  (void)*static_cast<volatile const char*>(map);
}

// In a child process, which dies of it: srcmix's signals, a temporary file, an objdump, and a
// thread that runs into a fault.
[[noreturn]] void fault_in_a_thread(const Tdir& dir, void (*fault)()) {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const int err = ::open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (err < 0 || ::dup2(err, STDERR_FILENO) < 0) std::_Exit(2);
  Tsignals signals;
  std::unique_ptr<Ttemp_file> file = Ttemp_file::create(dir.path, "srcmix.");
  const Tfd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  Tobjdump objdump("sh", {"-c", "echo $$ > '" + dir.file("pid") + "'; exec sleep 30"}, null.get());
  while (!file_exists(dir.file("pid")) || read_file(dir.file("pid")).empty()) ::usleep(1000);
  std::thread worker = thread_without_signals(fault);
  worker.join();
  std::_Exit(0);  // never reached
}

constexpr const char* segv_line =
    "error: unknown\nsrcmix: an invalid memory access (SIGSEGV), such as a stack overflow\n";
constexpr const char* bus_line =
    "error: unknown\nsrcmix: a file mapped in memory was cut short (SIGBUS), most likely "
    "rewritten during the run\n";

TEST(Signals, AFaultInAnyThreadEndsObjdumpAndRemovesTheFiles) {
  const struct {
    const char* name;
    void (*fault)();
    int sig;
    const char* err;
  } cases[] = {
      {"SIGSEGV", [] { ::raise(SIGSEGV); }, SIGSEGV, segv_line},
      {"SIGFPE", [] { ::raise(SIGFPE); }, SIGFPE, ""},
      {"abort()", [] { std::abort(); }, SIGABRT, ""},
      // The handler runs on a stack of its own.
      {"a stack overflow", [] { (void)overflow_stack(0); }, SIGSEGV, segv_line},
      {"a mapped file cut short", read_past_a_cut_mapping, SIGBUS, bus_line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tdir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) fault_in_a_thread(dir, c.fault);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << status;
    EXPECT_TRUE(process_gone(std::stoi(read_file(dir.file("pid")))));
    std::vector<std::string> left = dir_entries(dir.path);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, std::vector<std::string>({"err", "pid"}));
    EXPECT_EQ(read_file(dir.file("err")), c.err);
  }
}

}  // namespace
