// Helpers shared by the tests: real streams, private directories, exact failures, child runs.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "annotate/window.h"
#include "io/input.h"
#include "io/source.h"

struct Tfclose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using Tstream_ptr = std::unique_ptr<std::FILE, Tfclose>;

// Input names and the output names srcmix derives from them, all inside the input's directory.
struct Tname_case {
  const char* input;
  const char* output;
};
extern const std::vector<Tname_case> output_name_cases;

// An input stream, and a byte source, over an unnamed temporary file holding exactly bytes.
std::unique_ptr<Tinput> input_of(const std::string& bytes);
std::unique_ptr<Tbytes> bytes_of(const std::string& bytes);

// A source of pool holding exactly bytes, in a file that is already removed again (so it can be
// read as long as its stream stays open).
std::unique_ptr<Tsource> source_of(Tsource_pool& pool, const std::string& bytes);

// A private directory, removed with everything in it when the test ends.
struct Tdir {
  std::string path;
  Tdir();
  ~Tdir();
  Tdir(const Tdir&) = delete;
  Tdir& operator=(const Tdir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// A tmpfs of this size (mount's "size=16k"), where a disk runs full, mounted while alive; only
// root can mount it.
struct Ttmpfs {
  std::string path;
  bool mounted = false;
  Ttmpfs(const std::string& where, const char* size);
  ~Ttmpfs();
  Ttmpfs(const Ttmpfs&) = delete;
  Ttmpfs& operator=(const Ttmpfs&) = delete;
};

// Writes a file that looks last changed at written_at, so that no source a test writes is newer
// than the object it writes, whatever the order.
void write_file(const std::string& path, const std::string& bytes);
constexpr time_t written_at = 946684800;  // 2000-01-01

// Sets a file's times of last change and access.
void set_changed(const std::string& path, time_t when);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
std::vector<std::string> dir_entries(const std::string& path);
// Names that a run leaves behind in a directory: temporary listings and new outputs.
std::vector<std::string> leftovers(const std::string& dir);
// True when pid has ended (a zombie counts as ended).
bool process_gone(pid_t pid);

// Every occurrence of from in text replaced by to.
std::string replace_all(std::string text, const std::string& from, const std::string& to);

// Runs fn and checks that it throws exactly this message text.
void expect_failure(const std::function<void()>& fn, const char* text);

// Calls fn with stderr sent to a file and returns what it wrote there.
std::string capture_stderr(const std::function<void()>& fn);

// What the three passes made of a listing, run in-process as the driver runs them.
struct Tannotated {
  std::string out;     // the annotated listing
  std::string err;     // notices written to stderr
  std::string thrown;  // the message a pass threw, if any
};

// A reference line and the block that follows it: the header for the path and the line it
// names ("<<" when back), the window lines (each "#; ...\n") and the separators.
std::string block(const std::string& ref, bool back, const std::string& window);

// Runs the passes over listing as the driver does, with blocks of this style; after_scan runs
// between the scan and the writer, where a test can change the sources behind srcmix's back.
Tannotated annotate_listing(const std::string& listing,
                            const std::function<void()>& after_scan = nullptr,
                            const Tblock_style& style = {});

struct Tchild {
  bool exited = false;  // false: ended by a signal
  bool timed_out = false;
  int status = -1;
  std::string out, err;
};

// How a program is started besides its arguments: in a process group of its own (to signal it
// as a terminal does), in a session of its own whose controlling terminal is a new
// pseudo-terminal on its standard input (so that typing Ctrl-C there signals it as a terminal
// does), with standard error on a pipe nobody reads, or with standard streams closed.
struct Tspawn_options {
  bool own_group = false;
  bool terminal = false;
  bool broken_stderr = false;
  std::vector<int> closed{};
};

// A program started in the background, its output streams captured; killed if not waited for.
struct Tspawned {
  Tdir capture;
  pid_t pid = 0;
  bool own_group = false;  // then the whole group is killed on a timeout or at the end
  int terminal = -1;       // the pseudo-terminal's master side, when it has one
  Tspawned(const std::vector<std::string>& argv, const std::string& cwd,
           const std::vector<std::string>& env, const Tspawn_options& options = {});
  ~Tspawned();
  Tspawned(const Tspawned&) = delete;
  Tspawned& operator=(const Tspawned&) = delete;
  // Waits at most timeout_seconds, then kills the program and says it timed out.
  Tchild wait(int timeout_seconds = 30);
  // Types text on the program's terminal.
  void type(const std::string& text) const;
};

// The argument vector and environment of srcmix run as run_srcmix_in runs it.
std::vector<std::string> srcmix_argv(const std::vector<std::string>& args);
std::vector<std::string> srcmix_env(const Tdir& dir, const std::vector<std::string>& env = {});

// Runs SRCMIX_BIN with these arguments in dir, with dir/bin first on PATH and TMPDIR=dir/tmp;
// env entries ("NAME=value") add to or replace those.
Tchild run_srcmix_in(const Tdir& dir, const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {});

// True when program can be found on PATH, so a test can skip when a tool is missing.
bool on_path(const std::string& program);

// The lines of text split at line feeds, an empty last one after a final line feed.
std::vector<std::string> split_lines(const std::string& text);

// Checks every block of an annotated listing against its source, read from open_as(name) for
// the name in its header (the name itself when open_as is empty), and collects the listing lines
// that remain once the blocks are taken out. A header names the reference line's file, or, when
// renamed is given, may name another (counted there) for the same line.
void check_blocks(const std::vector<std::string>& lines, std::vector<std::string>& listing,
                  int& blocks,
                  const std::function<std::string(const std::string&)>& open_as = nullptr,
                  int* renamed = nullptr);

// Runs any program (found on PATH) with these arguments, capturing both streams.
Tchild run_program(const std::vector<std::string>& argv, const std::string& cwd,
                   const std::vector<std::string>& env);

// Writes dir/bin/objdump as a shell script running body, with $d set to dir/bin.
void install_objdump_script(const Tdir& dir, const std::string& body);

// Writes dir/bin/objdump: records its arguments in dir/bin/args, prints listing, exits status.
void install_fake_objdump(const Tdir& dir, const std::string& listing, int status = 0);

// An object compiled once for the whole test program, in a directory of its own that lives as
// long as the program; built is false where the compiler is missing or fails.
struct Tcompiled {
  Tdir dir;
  std::string object;  // its path
  bool built = false;
};

// The object that `compile` (a compiler's words, which name the output) makes of source, written
// as dir/source_name, compiled in dir; the same one for the same source and words.
const Tcompiled& compiled_once(const std::string& source_name, const std::string& source,
                               const std::vector<std::string>& compile);

// C code of `functions` functions, `prefix` and their number, each with a loop over an array.
std::string c_loops(const std::string& prefix, int functions);

// C code of n functions with a loop and a branch over a shared table, some 95 bytes of -O0 code
// each.
std::string c_table_functions(int n);

// C++ with inline functions and templates, `functions` functions and a string function to every
// fourth.
std::string cpp_templates(int functions);
