// Run driver: checks the argument, runs objdump into a temporary listing, runs the passes.
#include "run/driver.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "annotate/passes.h"
#include "annotate/past_end.h"
#include "annotate/tables.h"
#include "io/line_table.h"
#include "io/object_dwarf.h"
#include "io/object_facts.h"
#include "io/output.h"
#include "io/path.h"
#include "proc/errors.h"
#include "proc/jobs.h"
#include "proc/jobserver.h"
#include "proc/objdump.h"
#include "proc/pool.h"
#include "proc/signals.h"
#include "run/advice.h"
#include "run/engine_choice.h"
#include "run/engine_listing.h"
#include "run/makeflags.h"
#include "run/memory.h"
#include "run/out_file.h"
#include "run/parts.h"
#include "run/settings.h"

namespace {

constexpr size_t tmp_name_size = 260;  // the listing's whole name, as the platform's limit had it
constexpr const char* listing_prefix = "srcmix.";

struct Trun {
  Tsettings settings;
  std::unique_ptr<Tjobserver> jobserver;  // make's, when srcmix runs under make -j
  std::unique_ptr<Tline_table> line_table;
  std::unique_ptr<Tpool> disassembly;
  std::unique_ptr<Tengine_listing> engine_listing;  // the lines added to disassembly's -dr
  std::string advice;  // a last word on an object srcmix could not annotate
  int status = exit_clean;
  int death = 0;  // the keyboard signal objdump died of, for srcmix to die of too
};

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

// The object's line tables for the line check, read while objdump runs; none when the check
// is off or the input is no ELF object with DWARF. The DWARF is let go either way: the table
// holds all the check needs.
std::unique_ptr<Tline_table> line_table_for(const Trun& run, const char* input,
                                            std::unique_ptr<Tobject_dwarf> dwarf) {
  if (!run.settings.line_check) return nullptr;
  struct stat st {};
  // Only a regular file: a FIFO's bytes are objdump's.
  if (!dwarf && ::stat(input, &st) == 0 && S_ISREG(st.st_mode)) dwarf = Tobject_dwarf::open(input);
  return dwarf ? std::make_unique<Tline_table>(*dwarf) : nullptr;
}

// Fresh tables, told where sources may be found and how old the object is.
std::unique_ptr<Ttables> tables_for(const Trun& run, const char* input) {
  auto tables = std::make_unique<Ttables>();
  tables->finder = run.settings.finder;
  tables->style = run.settings.blocks;
  tables->object_name = input;
  struct stat st {};
  if (::stat(input, &st) == 0) tables->object_changed = st.st_mtim;
  return tables;
}

// The hint for sources that were not found: a prefix rule for absolute paths, the directory of
// the example (or the one two examples share); a search directory for relative ones.
std::string hint_for(const std::vector<std::string>& examples, size_t count) {
  const std::string& first = examples.front();
  const char* them = count == 1 ? "it" : "them";
  if (first.front() != '/')
    return std::string("SRCMIX_SOURCE_PATH=DIR finds ") + them + " under DIR";
  std::string dir = first.substr(0, first.rfind('/'));
  if (examples.size() > 1) {
    std::string shared = dir;
    while (!shared.empty() && examples[1].compare(0, shared.size() + 1, shared + "/") != 0) {
      shared.erase(shared.rfind('/'));
    }
    if (!shared.empty()) dir = shared;
  }
  return "SRCMIX_PREFIX_MAP=" + (dir.empty() ? std::string("/") : dir) + "=DIR maps " + them;
}

// One notice, once the listing is written, for sources that opened nowhere.
void report_missing_sources(const Tmissing_sources& missing) {
  if (missing.count == 0) return;
  std::string text;
  if (missing.count == 1) {
    text = "1 source file named in the listing was not found: '" + missing.first[0] + "'";
  } else {
    text = std::to_string(missing.count) +
           " source files named in the listing were not found, such as '" + missing.first[0] + "'" +
           (missing.first.size() > 1 ? " and '" + missing.first[1] + "'" : std::string());
  }
  std::fprintf(stderr, "srcmix: %s; %s\n", text.c_str(),
               hint_for(missing.first, missing.count).c_str());
}

void check_read(int err) {
  if (err == 0) return;
  throw Terr{"unknown", "cannot read the temporary listing: " + std::string(std::strerror(err))};
}

void report(Trun& run, const char* text, const std::string& reason = {}) {
  std::fprintf(stderr, "error: %s\n", text);
  if (!reason.empty()) std::fprintf(stderr, "srcmix: %s\n", reason.c_str());
  run.status = exit_error;
}

void report_removals(Trun& run, const std::vector<std::pair<std::string, int>>& failures) {
  for (const auto& [path, err] : failures) {
    std::fprintf(stderr, "error removing: %s\n", path.c_str());
    std::fprintf(stderr, "srcmix: %s\n", reason_for("cannot remove", path, err).c_str());
    run.status = exit_error;
  }
}

void remove_listings(Trun& run) {
  if (run.engine_listing && !run.engine_listing->remove()) {
    report_removals(run, {{run.engine_listing->path(), errno}});
  }
  run.engine_listing.reset();  // before the -dr listing it reads
  if (run.disassembly) report_removals(run, run.disassembly->remove_listings());
}

// The listing the passes read: objdump's, or the engine's made of objdump's.
Tbytes& listing_of(Trun& run) {
  return run.engine_listing ? *run.engine_listing : run.disassembly->listing();
}

// The engine, when the run is to use it; a word on why not when it was asked for.
Tengine_choice engine_for(Trun& run, const char* input) {
  const Tsettings& s = run.settings;
  Tengine_choice choice =
      choose_engine(s.engine, s.objdump, s.objdump_options, input, built_engine());
  if (choice.death != 0) {
    run.death = choice.death;
    throw Terr{"unknown", describe_status(s.objdump, choice.death)};
  }
  if (s.engine == Tengine_mode::dwarf && !choice.engine) {
    std::fprintf(stderr, "srcmix: not using the line engine: %s\n", choice.why.c_str());
  }
  return choice;
}

// The output must not replace a source that the listing names, as it must not the input.
void refuse_sources(const Tout_file& out_file, Ttables& tables) {
  for (const Tfile& f : tables.files) {
    if (f.fi) out_file.refuse_source(f.name, f.fi->device(), f.fi->inode());
  }
}

// Waits for the objdumps; when objdump fails on its own, the object's facts may say why.
Tpool::Toutcome finish_disassembly(Trun& run, const char* input) {
  try {
    return run.disassembly->finish(run.death);
  } catch (const Terr&) {
    if (run.death == 0) {
      run.advice = advice_after_failure(read_object_facts(input), input, run.settings.objdump);
    }
    throw;
  }
}

// A word on an object whose listing showed no source, from its facts; its DWARF is looked for
// only where the file has no line table.
std::string advice_without_source(const char* input) {
  const Tobject_facts facts = read_object_facts(input);
  const bool debug_found =
      facts.elf && facts.code && !facts.line_table && Tobject_dwarf::open(input) != nullptr;
  return advice_without_blocks(facts, input, debug_found);
}

// The notices of a run whose listing is written: blocks shown from another file, sources not
// found, references past the ends of files, and a word when nothing could be shown.
void report_after_run(Trun& run, Ttables& tables, const char* input) {
  if (tables.misnamed.count != 0)
    std::fprintf(stderr, "%s\n", misnamed_notice(tables.misnamed).c_str());
  report_missing_sources(tables.missing);
  for (const std::string& notice : past_end_notices(tables))
    std::fprintf(stderr, "%s\n", notice.c_str());
  if (tables.refs.empty()) run.advice = advice_without_source(input);
}

// Scans the listing as objdump's bytes arrive, so the first pass costs next to nothing beyond
// objdump's own time; the scan's notices wait for the run to get past objdump. When shards do
// not give the single run's listing, their tables are dropped and one run scanned instead.
std::unique_ptr<Ttables> disassemble_and_scan(Trun& run, const char* input, std::string& notices) {
  // The setup of one run of the whole object, or of the plan's parts.
  Tengine_choice engine = engine_for(run, input);
  const auto setup_for = [&](const Tplan* plan) {
    Tpool_setup setup{run.settings.objdump, input, tmp_dir()};
    setup.jobserver = run.jobserver.get();
    setup.options = run.settings.objdump_options;
    setup.lines = !engine.engine;
    if (plan != nullptr) {
      setup.most_at_once = plan->most_at_once;
      setup.members = &plan->members;
      setup.archive_fd = plan->archive.get();
    }
    return setup;
  };
  // One run starts before a plan that takes long: it is the listing when no plan comes of it,
  // and the time spent planning is lost only when parts replace it.
  std::unique_ptr<Tpool> early;
  const auto start_early = [&] {
    Tpool_setup setup = setup_for(nullptr);
    setup.hold_errors = true;  // said only once it is the listing
    early = std::make_unique<Tpool>(std::move(setup), std::vector<Tpart>{});
  };
  const Tlisting listing = engine.engine ? Tlisting::without_lines : Tlisting::with_lines;
  Tplan plan =
      plan_parts(input, run.settings.jobs.value_or(usable_cpus()), run.settings.objdump_options,
                 engine.engine ? std::function<void()>() : start_early, listing);
  const size_t open_sources = sources_open_at_once();
  if (early && !plan.parts.empty()) {
    early->abandon(run.death);
    early.reset();
  }
  for (bool first = true;; first = false) {
    if (early) {
      run.disassembly = std::move(early);
      run.disassembly->pass_errors();
    } else {
      run.disassembly = std::make_unique<Tpool>(setup_for(&plan), plan.parts);
    }
    if (engine.engine) {
      run.engine_listing = std::make_unique<Tengine_listing>(run.disassembly->listing(),
                                                             std::move(engine.engine), tmp_dir());
    }
    if (first) run.line_table = line_table_for(run, input, std::move(plan.dwarf));
    std::unique_ptr<Ttables> tables = tables_for(run, input);
    tables->sources.set_most_open(open_sources);
    tables->line_table = run.line_table.get();
    notices.clear();
    check_read(Tpasses(*tables).scan(listing_of(run), &notices));
    const Tpool::Toutcome outcome = finish_disassembly(run, input);
    if (run.engine_listing) run.engine_listing->check_written();
    if (outcome == Tpool::Toutcome::complete) return tables;
    // The engine's history is that of the parts' listing: one run gets a fresh one.
    const bool engine_used = run.engine_listing != nullptr;
    remove_listings(run);
    plan.parts.clear();
    if (engine_used) engine.engine = built_engine()(input, engine.options, engine.why);
  }
}

// A listing without the display options asked for is not the one wanted: a setting that cannot
// be used fails the run before objdump starts.
void check_options(const Tsettings& settings) {
  if (!settings.options_refused.empty()) throw Terr{"unknown", settings.options_refused};
}

void run_body(Trun& run, const char* input) {
  check_options(run.settings);
  if (!run.settings.output) check_extension(input);  // an output named apart is no input
  probe_input(input);
  Tout_file out_file(run.settings.output.value_or(out_name_for(input)), input, tmp_dir());
  std::string notices;
  std::unique_ptr<Ttables> tables = disassemble_and_scan(run, input, notices);
  refuse_sources(out_file, *tables);
  std::unique_ptr<Toutput> out = out_file.open();
  std::fputs(notices.c_str(), stderr);
  check_read(Tpasses(*tables).write(listing_of(run), *out));
  report_removals(run, out_file.commit(*out));
  report_after_run(run, *tables, input);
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
  if (std::strcmp(argv[1], "--help") == 0) return std::fputs(help_text, stdout), exit_clean;
  if (std::strcmp(argv[1], "--version") == 0)
    return std::puts("srcmix " SRCMIX_VERSION), exit_clean;
  Trun run;
  // Before srcmix opens a descriptor of its own, which could take a number make closed.
  run.jobserver = jobserver_from_environment();
  Tsignals signals;
  std::vector<std::string> problems;
  run.settings = read_settings(argv[1], problems);
  for (const std::string& p : problems) std::fprintf(stderr, "srcmix: %s\n", p.c_str());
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
  if (!run.advice.empty()) std::fprintf(stderr, "%s\n", run.advice.c_str());
  remove_listings(run);
  run.disassembly.reset();
  if (run.death != 0) die_of(run.death);
  return run.status;
}
