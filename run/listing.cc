// Listing: the plan, the run started while planning, the parts or one run, and the verdict.
#include "run/listing.h"

#include <sys/stat.h>

#include <algorithm>

#include "proc/jobs.h"
#include "proc/jobserver.h"
#include "run/memory.h"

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
  setup.functions = setup_.functions;
  return setup;
}

void Tlisting::plan(Tdwarf_handle& dwarf) {
  if (!setup_.functions.empty()) {
    plan_.most_at_once = function_runs_at_once(setup_.input_fd, setup_.jobs);
    return;
  }
  const unsigned jobs = jobs_on_free_tokens(setup_.jobserver, setup_.jobs);
  Tinput_layout layout = read_layout(setup_.input_fd, jobs);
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

void Tlisting::start() {
  if (early_) {
    give_back_tokens(setup_.jobserver);
    pool_ = std::move(early_);
    pool_->pass_errors();
  } else {
    pool_ = std::make_unique<Tpool>(pool_setup(), plan_.parts);
  }
}

bool Tlisting::finish() {
  if (pool_->finish() == Tpool::Toutcome::complete) return true;
  plan_.parts.clear();
  return false;
}

std::vector<std::pair<std::string, int>> Tlisting::remove_listings() {
  if (!pool_) return {};
  return pool_->remove_listings();
}

int Tlisting::keyboard_death() const {
  if (pool_ && pool_->keyboard_death() != 0) return pool_->keyboard_death();
  return early_ ? early_->keyboard_death() : 0;
}
