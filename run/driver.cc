// Run driver: one run of srcmix as its list of steps, and the one door out of it.
#include "run/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "annotate/passes.h"
#include "annotate/tables.h"
#include "io/input_object.h"
#include "io/line_table.h"
#include "io/object_facts.h"
#include "io/output.h"
#include "proc/errors.h"
#include "proc/jobs.h"
#include "proc/jobserver.h"
#include "proc/late_close.h"
#include "proc/reader_watch.h"
#include "proc/signals.h"
#include "run/command_line.h"
#include "run/dwarf_handle.h"
#include "run/functions.h"
#include "run/listing.h"
#include "run/makeflags.h"
#include "run/notices.h"
#include "run/out_file.h"
#include "run/process_setup.h"
#include "run/settings.h"

namespace {

struct Trun {
  explicit Trun(const char* object) : input(object), dwarf(object) {}
  const char* input;                      // as named on the command line; argv outlives the run
  bool standard_output_closed = false;    // at the start, before /dev/null took its place
  std::unique_ptr<Tinput_object> object;  // the input, opened once for all of srcmix's reads
  Tsettings settings;
  std::unique_ptr<Tjobserver> jobserver;  // make's, when srcmix runs under make -j
  Tdwarf_handle dwarf;                    // the object's, for the plan and the line check
  std::unique_ptr<Tlisting> listing;
  Tlate_close replaced_output;  // the old output's blocks, freed beside the run's last steps
  std::unique_ptr<Tline_table> line_table;
  std::vector<Tmember_lines> member_lines;  // an archive's, in place of the object's table
  size_t open_sources = Tsource_pool::default_open;
  std::vector<std::string> functions;  // for objdump's --disassemble=, one run each
  std::string notices;                 // the scan's, said once the run gets past objdump
  std::string advice;                  // a last word on an object srcmix could not annotate
  std::string line_check_notice;       // why the line check did not run
  int status = exit_clean;
  bool reader_gone = false;   // the standard output's: srcmix dies of SIGPIPE once clean
  bool pipe_ignored = false;  // SIGPIPE was ignored when srcmix started: a closed pipe is an error
};

// A listing without the display options asked for is not the one wanted: a setting that cannot
// be used fails the run before objdump starts.
void check_options(const Tsettings& settings) {
  if (!settings.options_refused.empty()) throw Terr{"unknown", settings.options_refused};
}

// Opened once and kept: srcmix reads the object only through this descriptor.
void open_input(Trun& run) {
  run.object = Tinput_object::open(run.input);
  if (!run.object) throw Terr{run.input, reason_for("cannot open", run.input, errno)};
  run.dwarf.read_through(run.object->fd());
}

// The objdumps read the object by its name, srcmix through its descriptor: a file replaced or
// rewritten meanwhile would give a listing of one file checked against another's line tables.
void check_input_unchanged(const Trun& run) {
  if (run.object->unchanged(run.input)) return;
  throw Terr{"unknown", "'" + std::string(run.input) +
                            "' changed during the run; its listing was not written"};
}

// The plan of the listing, and the descriptors the sources may take, raised only now that the
// run started while planning has its own.
void plan_listing(Trun& run) {
  Tlisting_setup setup{run.settings.objdump, run.input, run.object->fd(), run.settings.tmp_dir,
                       run.settings.objdump_options};
  setup.jobs = run.settings.jobs;
  setup.functions = run.functions;
  setup.jobserver = run.jobserver.get();
  setup.engine = run.settings.engine;
  setup.open_engine = built_engine();
  setup.check_table = run.settings.line_check;
  run.listing = std::make_unique<Tlisting>(std::move(setup));
  run.listing->plan(run.dwarf);
  run.open_sources = sources_open_at_once();
}

// Each member's line tables of an archive, in the archive's order; their DWARF goes when they
// are read.
void read_member_tables(Trun& run) {
  if (run.object->fd() < 0) return;
  for (Tmember_dwarf& m : Tobject_dwarf::open_members(run.object->fd(), run.input)) {
    run.member_lines.push_back(
        {std::move(m.name), m.dwarf ? std::make_unique<Tline_table>(*m.dwarf) : nullptr});
  }
}

// Why a table of the run cannot be used; empty when every one can.
std::string unread_line_table(const Trun& run) {
  if (run.line_table) return run.line_table->unread();
  for (const Tmember_lines& m : run.member_lines) {
    if (m.table && !m.table->unread().empty()) return m.table->unread();
  }
  return {};
}

// The line tables for the line check, read while objdump runs: the object's, or each member's
// of an archive; none when the check is off or the input has no DWARF. The DWARF is let go
// either way: the tables hold all the check needs. A table that lacks a unit is not used, and
// the run says so. Where the line engine runs, it read the object's table with its own DWARF.
void read_line_table(Trun& run) {
  Tcheck_table shared = run.listing->take_check_table();
  const bool read = shared.read || !run.settings.line_check;
  const Tobject_dwarf* dwarf = read ? nullptr : run.dwarf.get();
  try {
    if (shared.out_of_memory) throw std::bad_alloc();
    if (shared.table) {
      run.line_table = std::move(shared.table);
    } else if (dwarf != nullptr) {
      run.line_table = std::make_unique<Tline_table>(*dwarf);
    } else if (!read) {
      read_member_tables(run);
    }
  } catch (const std::bad_alloc&) {
    run.dwarf.let_go();  // what libdw holds, given back before the words of the reason are made
    run.member_lines.clear();
    throw Terr{"unknown",
               "out of memory reading the object's line tables for the line check "
               "(SRCMIX_LINE_CHECK=0 goes without it)"};
  }
  run.dwarf.let_go();
  const std::string unread = unread_line_table(run);
  if (!unread.empty()) {
    run.line_check_notice = "srcmix: the line check did not run: libdw cannot read a line table (" +
                            unread + "); blocks show the files objdump names";
    run.line_table.reset();
    run.member_lines.clear();
  }
}

// Fresh tables, told where sources may be found and how old the object is.
std::unique_ptr<Ttables> tables_for(const Trun& run) {
  auto tables = std::make_unique<Ttables>();
  tables->finder = run.settings.finder;
  tables->style = run.settings.blocks;
  tables->verbose = run.settings.verbose;
  tables->object_name = run.input;
  tables->sources.set_most_open(run.open_sources);
  tables->line_table = run.line_table.get();
  if (!run.member_lines.empty()) tables->member_lines = &run.member_lines;
  tables->object_changed = run.object->status().st_mtim;
  return tables;
}

void check_read(int err) {
  if (err == 0) return;
  throw Terr{"unknown", "cannot read the temporary listing: " + std::string(std::strerror(err))};
}

void report_removals(Trun& run, const std::vector<std::pair<std::string, int>>& failures) {
  for (const auto& [path, err] : failures) {
    std::fprintf(stderr, "error removing: %s\n", path.c_str());
    std::fprintf(stderr, "srcmix: %s\n", reason_for("cannot remove", path, err).c_str());
    run.status = exit_error;
  }
}

// Waits for the objdumps; when objdump fails on its own, an object changed meanwhile or the
// object's facts may say why.
bool finish_listing(Trun& run) {
  try {
    return run.listing->finish();
  } catch (const Terr&) {
    if (run.listing->keyboard_death() == 0) {
      check_input_unchanged(run);
      run.advice = advice_after_failure(read_object_facts(run.object->fd()), run.input,
                                        run.settings.objdump);
    }
    throw;
  }
}

// The tables of a listing, and the passes over it, which may have written it already.
struct Tannotation {
  std::unique_ptr<Ttables> tables;
  std::unique_ptr<Tpasses> passes;
};

// Scans the listing as objdump's bytes arrive, so the first pass costs next to nothing beyond
// objdump's own time; into a new output file, the writer goes behind it. When the parts do not
// give one run's listing, their tables are dropped, and what was written, and one run is
// scanned instead.
Tannotation scan_listing(Trun& run, const Tout_file& out_file, Toutput* out) {
  for (;;) {
    Tannotation a;
    a.tables = tables_for(run);
    a.passes = std::make_unique<Tpasses>(*a.tables);
    run.notices.clear();
    Tbytes& listing = run.listing->bytes();
    check_read(out ? a.passes->scan_writing(listing, *out, &run.notices)
                   : a.passes->scan(listing, &run.notices));
    if (finish_listing(run)) return a;
    a.passes.reset();  // before the tables and the listing it reads
    a.tables.reset();
    if (out != nullptr) out_file.start_again(*out);
    report_removals(run, run.listing->remove_listings());
    run.listing->start();
  }
}

// The rest of the writing behind the scan, or all of it after the scan.
void write_listing(Trun& run, Tannotation& a, Toutput& out, bool behind) {
  check_read(behind ? a.passes->finish_writing() : a.passes->write(run.listing->bytes(), out));
}

// The output must not replace a source that the listing names, as it must not the input.
void refuse_sources(const Tout_file& out_file, Ttables& tables) {
  for (const Tfile& f : tables.files) {
    if (f.fi) out_file.refuse_source(f.name, f.fi->device(), f.fi->inode());
  }
}

// The notices of a run whose listing is written, and a word when nothing could be shown.
void report_after_run(Trun& run, Ttables& tables) {
  if (!run.line_check_notice.empty()) std::fprintf(stderr, "%s\n", run.line_check_notice.c_str());
  for (const std::string& notice : notices_after_listing(tables)) {
    std::fprintf(stderr, "%s\n", notice.c_str());
  }
  if (tables.refs.empty()) run.advice = advice_without_source(run.object->fd(), run.input);
}

// The names objdump is to list alone, when functions are asked for; false, with the reason
// said, when one of them names no function of the object.
bool choose_functions(Trun& run) {
  if (run.settings.functions.empty()) return true;
  Tfunction_runs runs = function_runs(run.input, run.object->fd(), run.settings.functions,
                                      demangles(run.settings.objdump_options));
  if (!runs.unmatched.empty()) {
    std::fprintf(stderr, "srcmix: %s\n", runs.unmatched.c_str());
    run.status = exit_error;
    return false;
  }
  run.functions = std::move(runs.names);
  return true;
}

// An output that the environment names goes on being written by every later run: the object
// whose listing such an output holds when it is another one, so that its replacing is said.
std::string listing_replaced(const Tsettings& settings, const char* input) {
  if (!settings.output_from_environment || *settings.output == Tout_file::standard_output)
    return {};
  std::string listed = object_listed_in(*settings.output);
  if (listed.empty() || listed == input) return {};
  struct stat a {};
  struct stat b {};
  const bool same = ::stat(listed.c_str(), &a) == 0 && ::stat(input, &b) == 0 &&
                    a.st_dev == b.st_dev && a.st_ino == b.st_ino;  // "./prog.o" for "prog.o"
  return same ? std::string() : listed;
}

void run_steps(Trun& run) {
  check_options(run.settings);
  const std::string out_name = output_for(run.settings.output, run.input);
  open_input(run);
  if (!choose_functions(run)) return;
  const std::string replaced = listing_replaced(run.settings, run.input);
  Tout_file out_file(out_name, run.input, run.settings.tmp_dir, run.standard_output_closed);
  // A reader of the standard output that goes ends the run then, not after all of the listing.
  const bool to_pipe = out_name == Tout_file::standard_output && !run.pipe_ignored;
  Treader_watch reader_watch(to_pipe ? STDOUT_FILENO : -1);
  plan_listing(run);
  run.listing->start();
  run.listing->wait_for_engine(run.dwarf);  // a refusal plans with the DWARF
  read_line_table(run);
  // A new file may be written before the run knows it is wanted: it replaces nothing till then.
  std::unique_ptr<Toutput> out = out_file.new_file_renamed() ? out_file.open() : nullptr;
  const bool behind = out != nullptr;
  Tannotation a = scan_listing(run, out_file, out.get());
  check_input_unchanged(run);
  refuse_sources(out_file, *a.tables);
  if (!out) out = out_file.open();
  std::fputs(run.notices.c_str(), stderr);
  write_listing(run, a, *out, behind);
  report_removals(run, out_file.commit(*out));
  run.replaced_output = Tlate_close(out_file.take_replaced());
  reader_watch.stop();  // every byte is the reader's now
  if (!replaced.empty()) {
    std::fprintf(stderr, "srcmix: SRCMIX_OUTPUT='%s' held the listing of '%s', now that of '%s'\n",
                 out_name.c_str(), replaced.c_str(), run.input);
  }
  report_after_run(run, *a.tables);
}

void report(Trun& run, const char* text, const std::string& reason = {}) {
  std::fprintf(stderr, "error: %s\n", text);
  if (!reason.empty()) std::fprintf(stderr, "srcmix: %s\n", reason.c_str());
  run.status = exit_error;
}

// The one door out: every failure ends as its error line.
void run_guarded(Trun& run) {
  try {
    run_steps(run);
  } catch (const Treader_gone&) {
    // As the coreutils: quiet death by SIGPIPE, but an error where it was ignored at the start.
    if (run.pipe_ignored) {
      report(run, "write output file",
             std::string("cannot write the standard output: ") + std::strerror(EPIPE));
    } else {
      run.reader_gone = true;
    }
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
}

// The last word, the temporary listings removed, and srcmix's death of the keyboard signal
// that ended objdump, or of SIGPIPE when the standard output's reader went; else the run's
// status.
int end_run(Trun& run) {
  if (!run.advice.empty()) std::fprintf(stderr, "%s\n", run.advice.c_str());
  if (run.listing) report_removals(run, run.listing->remove_listings());
  const int death = run.listing ? run.listing->keyboard_death() : 0;
  run.listing.reset();
  run.replaced_output = {};
  if (death != 0) die_of(death);
  if (run.reader_gone) die_of(SIGPIPE);
  return run.status;
}

// The usage, --help and --version, which need no run, and a command line that cannot be used;
// nullopt for a run.
std::optional<int> answer_without_run(const Tcommand_line& line) {
  switch (line.action) {
    case Tcommand_line::usage:
      std::printf("Usage: %s <file.o>\n<file.d> will be generated\n", "srcmix");
      return exit_usage;
    case Tcommand_line::refused:
      std::fprintf(stderr,
                   "Usage: srcmix [OPTION]... <file.o>\nsrcmix: %s (srcmix --help lists the "
                   "options)\n",
                   line.why.c_str());
      return exit_usage;
    case Tcommand_line::help:
      return std::fputs(help_text, stdout), exit_clean;
    case Tcommand_line::version:
      return std::puts("srcmix " SRCMIX_VERSION), exit_clean;
    case Tcommand_line::run:
      break;
  }
  return std::nullopt;
}

}  // namespace

int run_srcmix(int argc, char** argv) {
  grow_main_stack();
  const bool standard_output_closed = open_missing_standard_streams();
  const Tcommand_line line = read_command_line(argc, argv);
  if (const std::optional<int> status = answer_without_run(line)) return *status;
  Trun run(line.input.c_str());  // line outlives the run
  run.standard_output_closed = standard_output_closed;
  struct sigaction at_start {};
  run.pipe_ignored =
      ::sigaction(SIGPIPE, nullptr, &at_start) == 0 && at_start.sa_handler == SIG_IGN;
  // Before srcmix opens a descriptor of its own, which could take a number make closed.
  run.jobserver = jobserver_from_environment();
  Tsignals signals;
  std::vector<std::string> problems;
  run.settings = read_settings(run.input, line.overrides, problems);
  for (const std::string& p : problems) std::fprintf(stderr, "srcmix: %s\n", p.c_str());
  run_guarded(run);
  return end_run(run);
}
