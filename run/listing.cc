// Listing: the plan, the run started while planning, the parts or one run, and the verdict.
#include "run/listing.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "io/cpus.h"
#include "proc/errors.h"
#include "proc/jobs.h"
#include "proc/jobserver.h"
#include "proc/objdump.h"
#include "run/memory.h"
#include "shard/archive.h"
#include "shard/archive_ties.h"

namespace {

// Under make, as many jobs as tokens are free now, besides the one srcmix runs on, taken before
// the plan and held for its parts: parts that wait for tokens and run one after another are
// slower than one run.
unsigned jobs_on_free_tokens(Tjobserver* jobserver, unsigned jobs) {
  if (jobserver == nullptr) return jobs;
  unsigned granted = 1;
  while (granted < jobs && jobserver->try_take()) ++granted;
  return granted;
}

void give_back_tokens(Tjobserver* jobserver) {
  while (jobserver != nullptr && jobserver->held() > 0) jobserver->give_back();
}

// Runs for functions listed alone that go at once: the jobs, as many as memory holds.
unsigned function_runs_at_once(int fd, unsigned jobs) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return 1;
  return std::min(jobs, jobs_that_fit(static_cast<uint64_t>(st.st_size), available_memory()));
}

}  // namespace

Tpool_setup Tlisting::pool_setup() const {
  Tpool_setup setup{setup_.objdump, setup_.input, setup_.tmp_dir};
  setup.jobserver = setup_.jobserver;
  setup.options = setup_.options;
  setup.most_at_once = plan_.most_at_once;
  setup.members = &plan_.members;
  setup.archive_fd = plan_.archive.get();
  setup.lines = !engine_.to_open;
  // One -dr run beside an opening that may refuse: what it says is said only once it is the
  // listing, as objdump -drl would say it again.
  setup.hold_errors = engine_.to_open && !engine_.engine;
  setup.functions = setup_.functions;
  return setup;
}

// Before any objdump of the listing starts, the cheap checks, and objdump asked its version.
Tengine_check Tlisting::begin_engine_check_for_run() const {
  if (!setup_.functions.empty()) {
    // Each function is a run of its own, which starts bfd's history anew.
    Tengine_check check;
    check.choice.why = "functions are listed alone, each by an objdump of its own";
    return check;
  }
  return begin_engine_check(setup_.engine, setup_.objdump, setup_.options, setup_.input.c_str(),
                            static_cast<bool>(setup_.open_engine));
}

// The rest of the checks; the engine's opening comes later.
void Tlisting::choose_engine_for_run(Tengine_check check, std::optional<uint64_t> memory) {
  engine_ = finish_engine_check(std::move(check), setup_.input.c_str(), cpus_, memory);
  if (engine_.death != 0) {
    version_death_ = engine_.death;
    throw Terr{"unknown", describe_status(setup_.objdump, engine_.death)};
  }
  if (!engine_.to_open) say_why_not();
}

// SRCMIX_ENGINE=dwarf is told why the engine is not used.
void Tlisting::say_why_not() const {
  if (setup_.engine == Tengine_mode::dwarf) {
    std::fprintf(stderr, "srcmix: not using the line engine: %s\n", engine_.why.c_str());
  }
}

// The engine reads the -dr listing of the objdumps just started; its history is theirs, so a
// run that takes over from parts gets an engine of its own. The first one opens on the
// listing's thread, beside the objdumps.
void Tlisting::start_engine() {
  engine_used_ = engine_.to_open;
  if (!engine_used_) return;
  opening_ = !engine_.engine;
  Tengine_open open;
  if (engine_.engine) {
    open = engine_opened(std::move(engine_.engine));
  } else {
    Tengine_options options = engine_.options;
    options.check_table = setup_.check_table;  // the DWARF read once for both
    open = [opener = setup_.open_engine, input = setup_.input, options](std::string& why) {
      return open_or_refuse(opener, input, options, why);
    };
  }
  Tpool* pool = pool_.get();
  engine_listing_ = std::make_unique<Tengine_listing>(
      pool_->listing(), std::move(open), setup_.tmp_dir, [pool] { pool->interrupt_reads(); });
}

void Tlisting::plan(Tdwarf_handle& dwarf) {
  Tengine_check check = begin_engine_check_for_run();
  // While objdump answers: the CPUs, and the memory, read before the engine takes its share,
  // which then comes out of the parts' share.
  cpus_ = cpus_to_use(most_jobs);
  jobs_ = setup_.jobs.value_or(cpus_);
  const std::optional<uint64_t> memory = available_memory();
  if (check.version && jobs_ > 1) read_ties_early();  // one job: the plan lists no members
  choose_engine_for_run(std::move(check), memory);
  if (!setup_.functions.empty()) {
    plan_.most_at_once = function_runs_at_once(setup_.input_fd, jobs_);
    return;
  }
  plan_whole_object(dwarf, memory);
}

void Tlisting::plan_whole_object(Tdwarf_handle& dwarf, std::optional<uint64_t> memory) {
  const unsigned jobs = jobs_on_free_tokens(setup_.jobserver, jobs_);
  // An archive's, read already while objdump told its version.
  const std::optional<bool> members_alike =
      ties_ ? std::optional<bool>(ties_->alike_anywhere) : std::nullopt;
  if (engine_.to_open) {  // -dr alone: no lookups, no hazards, no DWARF to read for the plan
    const std::optional<uint64_t> beside = memory_beside_engine(memory, engine_.peak);
    Tinput_layout dr_layout = read_layout(setup_.input_fd, jobs, beside, Tline_lookups::none);
    if (!engine_refused_for_ties(dr_layout)) {
      if (dr_layout.members) dr_layout.members_alike = members_alike;
      plan_ = plan_parts(std::move(dr_layout), setup_.input, setup_.options, nullptr,
                         Tline_lookups::none);
      return;
    }
  }
  Tinput_layout layout = read_layout(setup_.input_fd, jobs, memory, Tline_lookups::objdump);
  if (layout.members) layout.members_alike = members_alike;
  if (layout.plan_reads_dwarf) {
    Tpool_setup setup{setup_.objdump, setup_.input, setup_.tmp_dir};
    setup.jobserver = nullptr;  // one run needs no token, and the plan's are held meanwhile
    setup.options = setup_.options;
    setup.hold_errors = true;  // said only once it is the listing
    early_ = std::make_unique<Tpool>(std::move(setup), std::vector<Tpart>{});
  }
  const Tobject_dwarf* object_dwarf = layout.elf ? dwarf.get() : nullptr;
  plan_ = plan_parts(std::move(layout), setup_.input, setup_.options, object_dwarf);
  if (early_ && !plan_.parts.empty()) {
    early_->abandon();  // kept when it throws, for its keyboard death
    early_.reset();
  }
}

// An archive's ties, which decide the engine and the -drl plan, are read while objdump starts to
// tell its version: some 7 ms of srcmix's own io library that srcmix would wait for otherwise.
// Where the version or the memory then refuse the engine, they tell the -drl plan still.
void Tlisting::read_ties_early() {
  const std::optional<std::vector<Tarchive_member>> members = read_archive(setup_.input_fd);
  if (!members || members->size() < 3) return;
  ties_ = read_archive_ties(setup_.input_fd, setup_.input, *members, ties_foretold_members,
                            std::min(cpus_, most_reading_threads));
}

// The engine cannot foretell bfd's choice between equal functions from an archive's third
// member on, and refuses such an archive once it has read it, beside the -dr objdumps (some
// 20 ms on srcmix's own io library). The ties read while objdump told its version say it first,
// where the plan lists the archive's members, and the -drl plan follows at once. False
// elsewhere, the engine deciding for itself.
bool Tlisting::engine_refused_for_ties(const Tinput_layout& layout) {
  if (!layout.members || !ties_ || !ties_->tie_from) return false;
  engine_ = {};
  engine_.why = std::string(engine_tie_refusal);
  say_why_not();
  return true;
}

void Tlisting::start() {
  engine_listing_.reset();  // before the pool it reads
  if (pool_ && engine_used_) {
    engine_.engine = setup_.open_engine(setup_.input, engine_.options, engine_.why);
    engine_.to_open = engine_.engine != nullptr;
  }
  if (early_) {
    give_back_tokens(setup_.jobserver);
    pool_ = std::move(early_);
    pool_->pass_errors();
  } else {
    pool_ = std::make_unique<Tpool>(pool_setup(), plan_.parts);
  }
  start_engine();
}

void Tlisting::wait_for_engine(Tdwarf_handle& dwarf) {
  if (!opening_) return;
  opening_ = false;
  std::string why;
  if (engine_listing_->opened(why)) {
    check_table_ = engine_listing_->take_check_table();
    pool_->pass_errors();
    return;
  }
  engine_listing_.reset();
  pool_->abandon();  // kept when it throws, for its keyboard death
  pool_.reset();     // make's tokens back for the plan that follows
  engine_ = {};
  engine_.why = why.empty() ? "it cannot read the object's DWARF" : why;
  engine_used_ = false;
  say_why_not();
  plan_ = {};
  plan_whole_object(dwarf, available_memory());  // the refused engine's memory given back
  start();
}

bool Tlisting::finish() {
  if (engine_listing_) engine_listing_->wait_ended();  // the pool is the thread's until then
  const bool complete = pool_->finish() == Tpool::Toutcome::complete;
  if (engine_listing_) engine_listing_->check_written();
  if (complete) return true;
  plan_.parts.clear();
  return false;
}

std::vector<std::pair<std::string, int>> Tlisting::remove_listings() {
  std::vector<std::pair<std::string, int>> failures;
  if (engine_listing_) {
    if (!engine_listing_->remove()) failures.emplace_back(engine_listing_->path(), errno);
    engine_listing_.reset();
  }
  if (!pool_) return failures;
  for (auto& failure : pool_->remove_listings()) failures.push_back(std::move(failure));
  return failures;
}

int Tlisting::keyboard_death() const {
  if (version_death_ != 0) return version_death_;
  if (pool_ && pool_->keyboard_death() != 0) return pool_->keyboard_death();
  return early_ ? early_->keyboard_death() : 0;
}
