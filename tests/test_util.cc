// Helpers shared by the tests.
#include "tests/test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "annotate/passes.h"
#include "io/line_reader.h"
#include "io/output.h"

// Builds what the tests run on: inputs made from bytes in memory, scratch directories, generated C
// and C++ sources, and child processes whose streams are captured in files. For a run of the
// program, srcmix_argv and srcmix_env supply the command and environment, Tspawned starts the
// child, and wait() reaps it and returns status and captured text as a Tchild. An objdump script
// installed in the scratch bin directory is the one srcmix finds, because srcmix_env puts that
// directory first on PATH. check_blocks takes annotated output apart again, comparing each block
// with its source and collecting the plain listing lines. Files from write_file carry the fixed
// time written_at, so a test about age must call set_changed afterwards.
extern char** environ;

// Input names with the output name expected for each. Only a dot inside the last path component
// starts an extension, so obj.x/prog gains .d and keeps its directory, and a leading dot does not
// count, so .o becomes .o.d.
const std::vector<Tname_case> output_name_cases = {
    {"prog.o", "prog.d"},
    {"prog", "prog.d"},
    {"prog.", "prog.d"},
    {"a.b.o", "a.b.d"},
    {"x.dd", "x.d"},
    {".o", ".o.d"},
    {"dir/.o", "dir/.o.d"},
    {"obj.x/prog", "obj.x/prog.d"},
    {"obj.d/prog", "obj.d/prog.d"},
};

// The temporary file has no name. The duplicated descriptor keeps it alive when f closes its own
// at the return.
std::unique_ptr<Tbytes> bytes_of(const std::string& bytes) {
  Tstream_ptr f(std::tmpfile());
  if (!f) throw std::runtime_error("tmpfile failed");
  std::fwrite(bytes.data(), 1, bytes.size(), f.get());
  // The duplicate bypasses the stdio buffer, so the bytes must reach the file before it is handed
  // on.
  std::fflush(f.get());
  return std::make_unique<Tfile_bytes>(::dup(fileno(f.get())));
}

std::unique_ptr<Tinput> input_of(const std::string& bytes) {
  return std::make_unique<Tinput>(bytes_of(bytes));
}

// The file is unlinked before the source is returned, so a test cannot reach it by path
// afterwards.
std::unique_ptr<Tsource> source_of(Tsource_pool& pool, const std::string& bytes) {
  std::string path = (std::filesystem::temp_directory_path() / "srcmix-source.XXXXXX").string();
  // mkstemp writes the chosen name over the X's in the string, so path names the real file from
  // here on.
  const int fd = mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  ::close(fd);
  write_file(path, bytes);
  std::unique_ptr<Tsource> source = Tsource::open(pool, path);
  ::unlink(path.c_str());
  return source;
}

Tdir::Tdir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "srcmix-test.XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

Tdir::~Tdir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// Mounting needs privileges that a test run often lacks, so failure is recorded in mounted rather
// than thrown. The size argument is the mount's option string, in the form size=64k, not a bare
// number.
Ttmpfs::Ttmpfs(const std::string& where, const char* size) : path(where) {
  std::filesystem::create_directories(path);
  mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, size) == 0;
}

Ttmpfs::~Ttmpfs() {
  if (mounted) ::umount(path.c_str());
}

void write_file(const std::string& path, const std::string& bytes) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
  }
  // The inner scope has closed the stream by now. A flush after this point would move the
  // modification time again.
  set_changed(path, written_at);
}

// Sets access and modification time alike, to whole seconds. Giving an object written_at - 10
// makes it older than a source fresh from write_file.
void set_changed(const std::string& path, time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// A file that does not open reads as empty text, the same as an empty file. process_gone relies on
// this, and so does wait() when stderr was not sent to a file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// lstat does not follow links, so a dangling symbolic link counts as existing.
bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The order is whatever the directory yields, so a caller that compares the names must sort them
// first.
std::vector<std::string> dir_entries(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> left;
  for (const std::string& name : dir_entries(dir)) {
    // The dot is part of the prefix, so the srcmix-test. and srcmix-source. names made by these
    // helpers do not count.
    if (name.rfind("srcmix.", 0) == 0 || name.rfind(".srcmix.", 0) == 0) left.push_back(name);
  }
  return left;
}

// A zombie counts as gone: it has ended and merely waits to be reaped.
bool process_gone(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name in parentheses may itself hold a parenthesis, so the last one is taken. The
  // state letter follows after one space: in "42 (sh) Z 1" the parenthesis is at 6 and the Z at 8.
  const size_t paren = stat.rfind(')');
  return paren == std::string::npos || stat[paren + 2] == 'Z';
}

// Built anew rather than replaced in place, which moves the whole tail at each match: on a
// listing of 200,000 references that took a minute and a half under the sanitizers.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // An empty pattern matches everywhere without moving forward, so the loop below would not end.
  if (from.empty()) return text;
  std::string out;
  size_t done = 0;
  // The search resumes in the old text behind each match, so inserted text is not matched again.
  // Replacing b by XX in "abcb" appends "a", "XX", "c", "XX", with done going 0, 2, 4.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, done)) {
    out.append(text, done, at - done).append(to);
    done = at + from.size();
  }
  if (done == 0) return text;
  return out.append(text, done, std::string::npos);
}

// Passes only when fn throws a C string with exactly this text. The comparison is by content, and
// an exception object counts as a failure too.
void expect_failure(const std::function<void()>& fn, const char* text) {
  try {
    fn();
    ADD_FAILURE() << "nothing thrown, expected \"" << text << "\"";
  } catch (const char* thrown) {
    EXPECT_STREQ(thrown, text);
  } catch (...) {
    ADD_FAILURE() << "something other than a message text thrown, expected \"" << text << "\"";
  }
}

// Redirects the descriptor rather than the stream, so output that bypasses stdio is caught as
// well. The redirection holds for the whole process while fn runs, other threads included.
std::string capture_stderr(const std::function<void()>& fn) {
  Tdir dir;
  const std::string path = dir.file("stderr");
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  try {
    fn();
  } catch (...) {
    // The real stderr is put back before the exception goes on, so later test messages are seen.
    // The captured text is lost on this path.
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    throw;
  }
  // Anything still buffered must go to the file before the descriptor is switched back.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return read_file(path);
}

// Builds the text expected for one block, starting with the reference line itself. For "/s/a.c:7"
// without back, the third line is #;   [ 00007 ] ("/s/a.c"). The reference must end in a colon and
// a line number, and window must hold finished lines with their newlines.
std::string block(const std::string& ref, bool back, const std::string& window) {
  const size_t colon = ref.rfind(':');
  char number[16];
  std::snprintf(number, sizeof number, "%05lu", std::stoul(ref.substr(colon + 1)));
  return ref + "\n#; \n#; " + (back ? "<<" : "  ") + "[ " + number + " ] (\"" +
         ref.substr(0, colon) + "\")\n#; \n" + window + "#; \n";
}

// Runs both passes inside the test process over one set of tables. after_scan runs between them,
// so a test can change something, such as a source file, that the second pass will meet.
Tannotated annotate_listing(const std::string& listing, const std::function<void()>& after_scan,
                            const Tblock_style& style) {
  Tdir dir;
  std::unique_ptr<Tbytes> in = bytes_of(listing);
  auto out = create_output(dir.file("out").c_str());
  Ttables t;
  t.style = style;
  Tpasses passes(t);
  Tannotated result;
  result.err = capture_stderr([&] {
    // The text is caught inside the capture because capture_stderr would otherwise rethrow and
    // drop what was printed. Whatever output was made before the failure is still returned.
    try {
      EXPECT_EQ(passes.scan(*in), 0);
      if (after_scan) after_scan();
      EXPECT_EQ(passes.write(*in, *out), 0);
    } catch (const char* text) {
      result.thrown = text;
    }
  });
  out->flush();
  result.out = read_file(dir.file("out"));
  return result;
}

namespace {

// The pointers lead into the strings themselves, so texts must stay alive and unchanged while the
// result is in use. The closing null is the end mark that the spawn call needs.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The environment with extra entries added; a later entry for a name replaces an earlier one.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  std::vector<std::string> all;
  for (char** e = environ; *e != nullptr; ++e) all.emplace_back(*e);
  all.insert(all.end(), extra.begin(), extra.end());
  std::vector<std::string> kept;
  std::set<std::string> names;
  // Going backwards, the first entry met for a name is its latest. From A=1, B=2 and an added A=3
  // this keeps A=3 and B=2, and the reversed return gives B=2, A=3.
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if (names.insert(it->substr(0, it->find('='))).second) kept.push_back(*it);
  }
  return {kept.rbegin(), kept.rend()};
}

}  // namespace

namespace {

// Where each standard stream of a spawned program goes; a broken stderr is the writing end of a
// pipe whose reading end is closed at once.
void add_streams(posix_spawn_file_actions_t& actions, const Tdir& capture,
                 const Tspawn_options& options, int broken_end, const char* terminal) {
  // Opened by a session leader, the terminal becomes the session's controlling terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO,
                                   terminal != nullptr ? terminal : "/dev/null",
                                   terminal != nullptr ? O_RDWR : O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, capture.file("out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (broken_end >= 0) {
    // The pipe end is close-on-exec, but its copy made by dup2 is not, so the program keeps it as
    // stderr.
    posix_spawn_file_actions_adddup2(&actions, broken_end, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, capture.file("err").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  // Closing comes after the opens, so a standard stream named here really is closed when the
  // program starts.
  for (int fd : options.closed) posix_spawn_file_actions_addclose(&actions, fd);
}

}  // namespace

namespace {

// Gives an empty line when the file cannot be read, as happens when a process in /proc ends
// meanwhile.
std::string first_line_of(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The processes from top down, each thread's state, where it sleeps and its signals, for the
// log of a test whose program hung: a hang that a loaded machine shows once is read there.
void describe_hang(pid_t top) {
  // One pass over /proc records each process under its parent, and the tree below top is then
  // walked from this map.
  std::map<pid_t, std::vector<pid_t>> children;
  std::error_code listing;  // a process that ends meanwhile must not end the description
  for (std::filesystem::directory_iterator it("/proc", listing), end; !listing && it != end;
       it.increment(listing)) {
    const std::filesystem::path& entry = it->path();
    const std::string name = entry.filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream stat(first_line_of(entry / "stat"));
    std::string field;
    std::string rest;
    std::getline(stat, field, ')');  // pid (comm
    pid_t parent = 0;
    // The state letter comes first and goes into rest, then the parent's pid. For a process that
    // has just ended the line is empty and parent stays 0.
    stat >> rest >> parent;
    children[parent].push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> todo{top};
  std::ostringstream report;
  report << "hung processes:\n";
  while (!todo.empty()) {
    const pid_t p = todo.back();
    todo.pop_back();
    const std::string dir = "/proc/" + std::to_string(p);
    std::string cmdline = first_line_of(dir + "/cmdline");
    // The kernel separates the arguments with null bytes, which would garble the log.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    report << p << " " << cmdline << "\n";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(dir + "/task", ec)) {
      const std::string t = task.path().string();
      report << "  " << first_line_of(t + "/stat").substr(0, 60) << " wchan "
             << first_line_of(t + "/wchan") << " syscall " << first_line_of(t + "/syscall") << "\n";
      std::ifstream status(t + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.rfind("Sig", 0) == 0 || line.rfind("ShdPnd", 0) == 0) {
          report << "    " << line << "\n";
        }
      }
    }
    for (pid_t c : children[p]) todo.push_back(c);
  }
  std::cerr << report.str();
}

}  // namespace

// Starts the program at once, with its streams set up by add_streams. A terminal implies a group
// of its own, since a new session also starts a new process group, and the kills in wait() and the
// destructor then reach the program's children too.
Tspawned::Tspawned(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::vector<std::string>& env, const Tspawn_options& options)
    : own_group(options.own_group || options.terminal) {
  int broken[2] = {-1, -1};
  // With no reader left, a write to this pipe raises SIGPIPE or fails with EPIPE.
  if (options.broken_stderr && ::pipe2(broken, O_CLOEXEC) == 0) ::close(broken[0]);
  std::string terminal_name;
  if (options.terminal) {
    // O_NOCTTY keeps the test process from taking the terminal as its own. The other end can be
    // opened only after grantpt and unlockpt.
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    terminal_name = ::ptsname(terminal);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  add_streams(actions, capture, options, broken[1],
              options.terminal ? terminal_name.c_str() : nullptr);
  // File actions run in the order they are added, so the capture files are opened before the
  // directory changes.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The program starts with the signals a terminal gives, whatever the test runner inherited
  // (nohup ignores SIGHUP, for one).
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A signal mask is inherited across a spawn, so a signal blocked in the test runner would stay
  // blocked in the program.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  // The two are exclusive: a session leader already leads its own group, and setting its group
  // again would fail.
  if (options.terminal) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (options.own_group) {
    // Zero makes the child's own pid the group number, which is what lets -pid address the group.
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = environment_with(env);
  std::vector<char*> c_args = c_strings(args);
  std::vector<char*> c_env = c_strings(envs);
  // The program is looked up on the PATH of the test process, not the one in env. The entries in
  // env take effect only for what the program looks up itself.
  const int err = posix_spawnp(&pid, c_args[0], &actions, &attr, c_args.data(), c_env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The child holds its own copy, and this one is of no more use.
  if (broken[1] >= 0) ::close(broken[1]);
  if (err != 0) throw std::runtime_error("cannot start " + argv[0]);
}

// A program that was not waited for is killed and reaped, so a test that stops early leaves no
// child behind. After wait() pid is 0 and only the terminal remains to be closed.
Tspawned::~Tspawned() {
  if (pid > 0) {
    ::kill(own_group ? -pid : pid, SIGKILL);
    wait();
  }
  if (terminal >= 0) ::close(terminal);
}

// Writes to the controlling side, so the program receives the text as if typed, and a control
// character such as Ctrl-C can become a signal. It needs a Tspawned started with options.terminal.
void Tspawned::type(const std::string& text) const {
  if (::write(terminal, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot type on the terminal");
  }
}

Tchild Tspawned::wait(int timeout_seconds) {
  int status = 0;
  bool timed_out = false;
  // Polls every 10 ms and counts the sleeps, not the clock, so a limit of 2 seconds is reached
  // after 200 sleeps and may take somewhat longer on a loaded machine.
  for (int waited_ms = 0;; waited_ms += 10) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) break;
    // The flag makes the report and the kill happen once. The loop then goes on until the killed
    // process has been reaped.
    if (waited_ms >= timeout_seconds * 1000 && !timed_out) {
      timed_out = true;  // a hang: end it and let the test see a kill
      describe_hang(pid);
      ::kill(own_group ? -pid : pid, SIGKILL);
    }
    ::usleep(10000);
  }
  // The system may give the number to another process once it is reaped, so the destructor must
  // not signal it.
  pid = 0;
  Tchild child;
  child.timed_out = timed_out;
  child.exited = WIFEXITED(status);
  // Holds the exit code or, for a program ended by a signal, the signal's number, so 9 can mean
  // either. Look at exited first.
  child.status = child.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  child.out = read_file(capture.file("out"));
  child.err = read_file(capture.file("err"));
  return child;
}

// Asks a shell with the test process's own environment, so an objdump installed in a scratch bin
// directory is not seen here.
bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

Tchild run_program(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::vector<std::string>& env) {
  // The temporary lives until the end of the statement, so its capture directory goes only after
  // wait() has read both streams.
  return Tspawned(argv, cwd, env).wait();
}

std::vector<std::string> srcmix_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{SRCMIX_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// With nothing installed in bin, the search falls through to the real tools. TMPDIR points into
// dir, so a test can look there for files left behind.
std::vector<std::string> srcmix_env(const Tdir& dir, const std::vector<std::string>& env) {
  std::filesystem::create_directories(dir.file("bin"));
  std::filesystem::create_directories(dir.file("tmp"));
  const char* path = std::getenv("PATH");
  std::vector<std::string> vars{"PATH=" + dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin"),
                                "TMPDIR=" + dir.file("tmp"),
                                // No jobserver of an outer make -j: a test that wants one says so.
                                "MAKEFLAGS="};
  // The caller's entries come last and so win in environment_with: MAKEFLAGS=-j4 here replaces the
  // empty one above.
  vars.insert(vars.end(), env.begin(), env.end());
  return vars;
}

Tchild run_srcmix_in(const Tdir& dir, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) {
  return run_program(srcmix_argv(args), dir.path, srcmix_env(dir, env));
}

// The body can use $d for the directory of the script, and so reach files beside it wherever the
// scratch directory lies.
void install_objdump_script(const Tdir& dir, const std::string& body) {
  std::filesystem::create_directories(dir.file("bin"));
  const std::string script = dir.file("bin/objdump");
  write_file(script, "#!/bin/sh\nd=$(dirname \"$0\")\n" + body);
  ::chmod(script.c_str(), 0755);
}

// The listing and status are files read at run time, so the listing needs no shell quoting. Each
// run overwrites bin/args with its arguments, one to a line.
void install_fake_objdump(const Tdir& dir, const std::string& listing, int status) {
  std::filesystem::create_directories(dir.file("bin"));
  write_file(dir.file("bin/listing"), listing);
  write_file(dir.file("bin/status"), std::to_string(status));
  install_objdump_script(
      dir,
      "# Stand-in disassembler: record the arguments, print the canned listing.\n"
      "printf '%s\\n' \"$@\" > \"$d/args\"; cat \"$d/listing\"; "
      "exit \"$(cat \"$d/status\")\"\n");
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Keeps a final newline visible as an empty last element: "a\n" gives "a" and "", "a" gives just
  // "a", and empty text gives nothing.
  if (!text.empty() && text.back() == '\n') lines.emplace_back();
  return lines;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Takes output apart, appending plain lines to listing and adding each checked block to blocks.
// open_as may name another file to read for a source. With renamed given, a name that differs from
// the reference is counted instead of failing. A failed ASSERT leaves only this function, so the
// caller goes on with partial results.
void check_blocks(const std::vector<std::string>& lines, std::vector<std::string>& listing,
                  int& blocks, const std::function<std::string(const std::string&)>& open_as,
                  int* renamed) {
  std::map<std::string, std::vector<std::string>> sources;
  unsigned top = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!starts_with(lines[i], "#; ")) {
      listing.push_back(lines[i]);
      continue;
    }
    SCOPED_TRACE("block at line " + std::to_string(i + 1));
    ASSERT_EQ(lines[i], "#; ");
    const std::string& head = lines[i + 1];
    const bool back = starts_with(head, "#; <<[ ");
    ASSERT_TRUE(back || starts_with(head, "#;   [ ")) << head;
    // Both forms of the head have seven characters before the number, and stoul stops at the space
    // behind it.
    const unsigned s = static_cast<unsigned>(std::stoul(head.substr(7)));
    const size_t open = head.find(" (\"");
    // The name lies between a three-character opening and a two-character close. In #;   [ 00007 ]
    // ("a.c") open is 14 and the size 22, so three characters are taken from 17.
    const std::string name = head.substr(open + 3, head.size() - open - 5);
    // A block belongs to the plain line just before it, which is the last one collected.
    std::string ref = listing.back();
    if (starts_with(ref, "inlined by ")) {  // a call site: "FILE:LINE (FUNCTION)"
      ref.erase(0, 11);
      ref.erase(ref.find(" ("));
    }
    const size_t colon = ref.rfind(':');
    ASSERT_NE(colon, std::string::npos) << ref;
    EXPECT_EQ(std::stoul(ref.substr(colon + 1)), s);
    if (renamed != nullptr && ref.substr(0, colon) != name) {
      ++*renamed;
    } else {
      EXPECT_EQ(ref.substr(0, colon), name);
    }
    EXPECT_EQ(back, s <= top);
    if (s > top) top = s;
    if (!sources.count(name))
      sources[name] = split_lines(read_file(open_as ? open_as(name) : name));
    const std::vector<std::string>& src = sources[name];
    ASSERT_EQ(lines[i + 2], "#; ");
    size_t j = i + 3;
    bool saw_zero = false;
    for (unsigned l = s > 3 ? s - 3 : 1; l <= s + 3 && l <= src.size(); ++l, ++j) {
      const int label = static_cast<int>(l) - static_cast<int>(s);
      if (label == 0) {
        ASSERT_EQ(lines[j], "#; ===");
        EXPECT_EQ(lines[j + 1], "#;  0; " + src[l - 1]);
        EXPECT_EQ(lines[j + 2], "#; ===");
        // The line itself takes three lines of output, two stepped over here and one by the loop.
        j += 2;
        saw_zero = true;
        continue;
      }
      char prefix[16];
      std::snprintf(prefix, sizeof prefix, "#; %+d; ", label);
      EXPECT_EQ(lines[j], prefix + src[l - 1]);
    }
    // Fails when the referenced number lies outside the source.
    EXPECT_TRUE(saw_zero);
    ASSERT_EQ(lines[j], "#; ");
    ++blocks;
    // Continues from the block's closing line, which the outer loop then steps past.
    i = j;
  }
}

// Compiles each combination of name, text and command once per test process. The results sit
// behind pointers in a static map, so returned references stay valid and the directories last
// until the process ends.
const Tcompiled& compiled_once(const std::string& source_name, const std::string& source,
                               const std::vector<std::string>& compile) {
  static std::map<std::string, std::unique_ptr<Tcompiled>> cache;
  std::string key = source_name + '\n' + source;
  for (const std::string& word : compile) key += '\n' + word;
  std::unique_ptr<Tcompiled>& slot = cache[key];
  if (slot) return *slot;
  slot = std::make_unique<Tcompiled>();
  // An absent compiler is remembered like a result, and so is a failed build: a later call with
  // the same key does not try again.
  if (!on_path(compile.front())) return *slot;
  write_file(slot->dir.file(source_name), source);
  // The object is the word after -o, or else the compiler's usual name, so t.cc gives t.o.
  const auto output = std::find(compile.begin(), compile.end(), "-o");
  slot->object = slot->dir.file(output != compile.end() && output + 1 != compile.end()
                                    ? *(output + 1)
                                    : source_name.substr(0, source_name.rfind('.')) + ".o");
  slot->built = run_program(compile, slot->dir.path, {}).status == 0;
  return *slot;
}

// The constant k makes the bodies differ, and the prefix keeps function names apart between
// generated sources.
std::string c_loops(const std::string& prefix, int functions) {
  std::string text;
  for (int k = 0; k < functions; ++k) {
    text += "int " + prefix + std::to_string(k) + "(int x) {\n  int s = 0;\n" +
            "  for (int j = 0; j < x; ++j) s += j * " + std::to_string(k) + " ^ (s >> 3);\n" +
            "  return s;\n}\n";
  }
  return text;
}

std::string c_table_functions(int n) {
  std::string text = "int table[64];\n";
  for (int i = 0; i < n; ++i) {
    const std::string f = "f" + std::to_string(i);
    text += "int " + f + "(int a, int b)\n{\n  int s = 0;\n  for (int k = 0; k < a; ++k) {\n" +
            "    s += table[(k + " + std::to_string(i) + ") & 63] * b;\n    if (s > 1000)\n" +
            "      s -= " + std::to_string(i % 97 + 1) + ";\n  }\n  return s ^ b;\n}\n";
  }
  return text;
}

// Mixes standard containers, a class template and a small inline function, so the code can refer
// to lines in headers as well as in this source.
std::string cpp_templates(int functions) {
  std::string text =
      "#include <string>\n#include <vector>\nnamespace gen {\n"
      "template <class T> struct Box {\n  T v;\n  T twice() const { return v + v; }\n};\n"
      "static inline int mix(int a, int b) { return a * 31 + b; }\n";
  for (int i = 0; i < functions; ++i) {
    const std::string n = std::to_string(i);
    // The divisor runs from 3 to 99 and so is not zero.
    text += "int f" + n + "(const std::vector<int>& xs, int k)\n{\n  Box<int> b{k + " + n +
            "};\n  int s = " + n + ";\n  for (int x : xs)\n    s = mix(s, x) ^ b.twice();\n" +
            "  return s % " + std::to_string(i % 97 + 3) + ";\n}\n";
    // Each fourth function, from 0 on, is followed by one that builds a string.
    if (i % 4 == 0) {
      text += "std::string g" + n + "(const std::string& a) { return a + \"" + n + "\"; }\n";
    }
  }
  return text + "}\n";
}
