// Run driver: checks the argument, runs objdump into a temporary listing, runs the passes.
#include "run/driver.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "annotate/line_index.h"
#include "annotate/scan.h"
#include "annotate/tables.h"
#include "annotate/writer.h"
#include "run/errors.h"
#include "run/input.h"
#include "run/line_reader.h"
#include "run/listing.h"
#include "run/objdump.h"
#include "run/out_file.h"
#include "run/output.h"
#include "run/signals.h"

namespace {

constexpr size_t tmp_name_size = 260;  // the listing's whole name, as the platform's limit had it
constexpr size_t listing_buffer_size = size_t{128} << 10;
constexpr const char* listing_prefix = "srcmix.";

struct Trun {
  std::unique_ptr<Tlisting> listing;
  int status = exit_clean;
  int death = 0;  // the keyboard signal objdump died of, for srcmix to die of too
};

// The last path component: extensions live there, never in a directory name.
std::string_view last_component(std::string_view input) {
  const size_t slash = input.rfind('/');
  return slash == std::string_view::npos ? input : input.substr(slash + 1);
}

// Descriptors 0 to 2 that are closed would be taken by the first files srcmix opens, so that
// objdump's warnings or srcmix's notices would land in a listing.
void open_missing_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) ::close(null);  // only the lowest free number is wanted
  }
}

// Sources may take a quarter of the descriptors srcmix may have, raised to the hard limit
// first: so that they never run short, whatever else is open.
size_t sources_open_at_once() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return Tsource_pool::default_open;
  if (files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    ::getrlimit(RLIMIT_NOFILE, &files);
  }
  return std::clamp<size_t>(files.rlim_cur / 4, 4, Tsource_pool::default_open);
}

void check_extension(const char* input) {
  if (!has_output_extension(input)) return;
  throw Terr{"extention of input file is equal to output",
             "'" + std::string(input) + "' would be its own output"};
}

// Opening without blocking: a FIFO named as the input must not hold srcmix up here.
void probe_input(const char* input) {
  const int fd = ::open(input, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) throw Terr{input, reason_for("cannot open", input, errno)};
  ::close(fd);
}

std::string tmp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  // Names that would not have fitted the listing's name buffer go to /tmp.
  if (std::strlen(dir) + 1 + std::strlen(listing_prefix) + 6 + 1 > tmp_name_size) return "/tmp";
  return dir;
}

void create_listing(Trun& run) {
  const std::string dir = tmp_dir();
  run.listing = Tlisting::create(dir);
  if (!run.listing) {
    throw Terr{"write tmpfile", reason_for("cannot create a temporary listing in", dir, errno)};
  }
}

// Fails the run for an objdump that did not succeed; one the keyboard ended ends srcmix too.
void check_objdump(Trun& run, const std::string& program, int status) {
  if (exited_cleanly(status)) return;
  const int sig = death_signal(status);
  if (sig == SIGINT || sig == SIGQUIT) run.death = sig;
  throw Terr{"unknown", describe_status(program, status)};
}

void check_listing(Trun& run) {
  const int err = run.listing->drain_result();
  if (err == 0) return;
  if (run.listing->write_failed()) {
    throw Terr{"write tmpfile", reason_for("cannot write", run.listing->path(), err)};
  }
  throw Terr{"unknown", "cannot read objdump's output: " + std::string(std::strerror(err))};
}

void check_read(const Tinput& in, const Trun& run) {
  if (!in.error()) return;
  throw Terr{"unknown", reason_for("cannot read", run.listing->path(), in.error_number())};
}

// Scans the listing as objdump's bytes arrive, so the first pass costs next to nothing beyond
// objdump's own time. The scan's notices wait for the run to get past objdump.
void disassemble_and_scan(Trun& run, const char* input, Ttables& tables, char* line,
                          std::string& notices) {
  const std::string program = "objdump";
  Tkeyboard_to_objdump keyboard;
  Tobjdump objdump(program, {"-drl", "--", input}, run.listing->pipe_input());
  if (objdump.start_error() != 0) {
    throw Terr{"unknown", reason_for("cannot run", program, objdump.start_error())};
  }
  run.listing->start_drain();
  Tinput scanned(*run.listing, listing_buffer_size);
  scan_listing(tables, &scanned, line, &notices);
  check_read(scanned, run);
  const int status = objdump.wait();
  check_listing(run);
  check_objdump(run, program, status);
}

void write_listing(Trun& run, Ttables& tables, char* line, Toutput& out) {
  Tinput listing(*run.listing, listing_buffer_size);
  prime_line_pos(tables);
  write_annotated(tables, &listing, out, line);
  check_read(listing, run);
}

void run_body(Trun& run, const char* input) {
  check_extension(input);
  probe_input(input);
  Tout_file out_file(out_name_for(input));
  create_listing(run);
  std::vector<char> line(line_limit + 1);
  Ttables tables;
  tables.sources.set_most_open(sources_open_at_once());
  std::string notices;
  disassemble_and_scan(run, input, tables, line.data(), notices);
  std::unique_ptr<Toutput> out = out_file.open();
  std::fputs(notices.c_str(), stderr);
  write_listing(run, tables, line.data(), *out);
  out_file.commit(*out);
}

void report(Trun& run, const char* text, const std::string& reason = {}) {
  std::fprintf(stderr, "error: %s\n", text);
  if (!reason.empty()) std::fprintf(stderr, "srcmix: %s\n", reason.c_str());
  run.status = exit_error;
}

void remove_listing(Trun& run) {
  if (!run.listing || run.listing->remove()) return;
  const int err = errno;
  std::fprintf(stderr, "error removing: %s\n", run.listing->path().c_str());
  std::fprintf(stderr, "srcmix: %s\n",
               reason_for("cannot remove", run.listing->path(), err).c_str());
  run.status = exit_error;
}

}  // namespace

bool has_output_extension(std::string_view input) {
  const std::string_view name = last_component(input);
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && name.size() - dot == 2 &&
         (name[dot + 1] == 'd' || name[dot + 1] == 'D');
}

std::string out_name_for(std::string_view input) {
  const std::string_view name = last_component(input);
  const size_t dot = name.rfind('.');
  // A leading dot (".o") starts the name, not an extension.
  const size_t kept =
      dot == std::string_view::npos || dot == 0 ? input.size() : input.size() - name.size() + dot;
  return std::string(input.substr(0, kept)) + ".d";
}

int run_srcmix(int argc, char** argv) {
  open_missing_standard_streams();
  if (argc != 2) {
    std::printf("Usage: %s <file.o>\n<file.d> will be generated\n", "srcmix");
    return exit_usage;
  }
  Tsignals signals;
  Trun run;
  try {
    run_body(run, argv[1]);
  } catch (const Terr& e) {
    report(run, e.text, e.reason);
  } catch (const char* text) {  // a message of the passes
    report(run, text);
  } catch (const std::bad_alloc&) {
    report(run, "unknown", "out of memory");
  } catch (const std::system_error& e) {  // a thread that cannot start
    report(run, "unknown", std::string("cannot start a thread: ") + e.what());
  } catch (const std::exception& e) {
    report(run, "unknown", e.what());
  } catch (...) {
    report(run, "unknown");
  }
  remove_listing(run);
  run.listing.reset();
  if (run.death != 0) die_of(run.death);
  return run.status;
}
