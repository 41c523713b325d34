// Pool: a pool of objdumps started in order from the reader's thread, their drains read
// as one listing, and the verdict on whether the parts give the listing of one run.
#include "proc/pool.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <system_error>

#include "proc/errors.h"
#include "proc/jobserver.h"

namespace {

// How often the reader looks for a token of make's while a part waits for one.
constexpr std::chrono::milliseconds token_poll{5};

// A start that fails this way cannot succeed later: the plan is given up at once.
bool lasting(int err) { return err == E2BIG || err == ENOENT || err == EACCES || err == ENOEXEC; }

// The errno of a step that failed, never 0: a part that did not start is never taken for one
// that did.
int failure_errno() { return errno != 0 ? errno : EIO; }

std::vector<std::string> whole_run_words(const Tpool_setup& setup,
                                         const std::string* function = nullptr) {
  std::vector<std::string> words{setup.lines ? "-drl" : "-dr"};
  words.insert(words.end(), setup.options.begin(), setup.options.end());
  if (function != nullptr) words.push_back("--disassemble=" + *function);
  words.insert(words.end(), {"--", setup.input});
  return words;
}

}  // namespace

Tpool::Tpool(Tpool_setup setup, std::vector<Tpart> parts)
    : setup_(std::move(setup)),
      parts_(std::move(parts)),
      most_at_once_(std::max(setup_.most_at_once, 1u)) {
  if (parts_.empty()) {
    whole_ = true;
    for (const std::string& f : setup_.functions)
      parts_.push_back({whole_run_words(setup_, &f), {}, std::nullopt});
    if (parts_.empty()) parts_.push_back({whole_run_words(setup_), {}, std::nullopt});
  }
  runs_.resize(parts_.size());
  launch();
}

Tpool::~Tpool() {
  for (Tpart_run& run : runs_) {
    if (run.objdump) run.objdump->kill();
  }
  if (setup_.jobserver != nullptr) {
    while (setup_.jobserver->held() > 0) setup_.jobserver->give_back();
  }
}

void Tpool::drain_changed() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++events_;
  }
  changed_.notify_all();
}

uint64_t Tpool::events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

void Tpool::interrupt_reads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    ++events_;
  }
  changed_.notify_all();
}

bool Tpool::interrupted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return interrupted_;
}

// Waits for news of a drain since `seen`; while a part waits for a token of make's, looks again
// every few milliseconds.
void Tpool::wait_for_events(uint64_t seen) {
  std::unique_lock<std::mutex> lock(mutex_);
  const auto news = [&] { return events_ != seen; };
  if (setup_.jobserver != nullptr && next_ < parts_.size() && running_ < most_at_once_) {
    changed_.wait_for(lock, token_poll, news);
  } else {
    changed_.wait(lock, news);
  }
}

// Reaps the parts that ended and starts the next ones while the pool has room.
void Tpool::launch() {
  reap_ended();
  while (!given_up_ && next_ < parts_.size() && may_start_another()) {
    Tpart_run& run = runs_[next_];
    const int err = start(run, parts_[next_]);
    if (err == 0) {
      ++running_;
      ++next_;
      continue;
    }
    run = Tpart_run{};
    // One run fails where it cannot start; a part gives way to fewer at once, or to one run
    // when fewer than two could run or the cause lasts.
    if (whole_) {
      throw Terr{"unknown", reason_for("cannot run", setup_.program, err)};
    }
    if (lasting(err) || running_ < 2) {
      give_up_plan();
    } else {
      most_at_once_ = running_;
    }
    if (setup_.jobserver != nullptr && setup_.jobserver->held() + 1 > running_) {
      setup_.jobserver->give_back();
    }
    break;
  }
}

// Room for one more objdump: under the bound, and beyond the first on a token of make's.
bool Tpool::may_start_another() {
  if (running_ >= most_at_once_) return false;
  if (running_ == 0 || setup_.jobserver == nullptr) return true;
  return setup_.jobserver->held() >= running_ || setup_.jobserver->try_take();
}

// Starts one part; 0, or the errno of the step that failed.
int Tpool::start(Tpart_run& run, const Tpart& part) {
  std::vector<std::string> words = part.words;
  if (part.members) {
    run.copy = Ttemp_file::create(setup_.tmp_dir, "srcmix.");
    if (!run.copy) return failure_errno();
    const auto [first, last] = *part.members;
    if (!write_members(setup_.archive_fd, *setup_.members, first, last, run.copy->fd())) {
      return failure_errno();
    }
    words.back() = run.copy->path();
  }
  const Tdrain::Terrors errors = !whole_              ? Tdrain::Terrors::counted
                                 : setup_.hold_errors ? Tdrain::Terrors::held
                                                      : Tdrain::Terrors::left;
  run.drain = Tdrain::create(setup_.tmp_dir, part.cut, errors);
  if (!run.drain) {
    const int err = failure_errno();
    if (whole_) {
      throw Terr{"write tmpfile",
                 reason_for("cannot create a temporary listing in", setup_.tmp_dir, err)};
    }
    return err;
  }
  run.objdump = std::make_unique<Tobjdump>(setup_.program, words, run.drain->pipe_input(),
                                           run.drain->error_input());
  if (run.objdump->start_error() != 0) return run.objdump->start_error();
  try {
    run.drain->start_drain(this);
  } catch (const std::system_error& e) {  // no thread to drain it
    if (whole_) throw;
    return e.code().value() != 0 ? e.code().value() : EAGAIN;
  }
  run.started = true;
  return 0;
}

void Tpool::reap_ended() {
  for (Tpart_run& run : runs_) {
    if (run.started && !run.reaped && run.drain->held().second) reap(run);
  }
  give_back_spare_tokens();
}

// A part whose drain has ended: objdump has closed its output and is waited for. Its copy of
// archive members is no longer needed. A part that failed gives the plan up.
void Tpool::reap(Tpart_run& run) {
  run.status = run.objdump->wait();
  run.reaped = true;
  --running_;
  if (run.copy) run.copy->remove();
  const int sig = death_signal(run.status);
  if (sig == SIGINT || sig == SIGQUIT) death_ = sig;  // the user's Ctrl-C: the run ends
  // The drain's end first: what it counted is read only after its thread has done.
  const int drained = run.drain->drain_result();
  const bool failed = !exited_cleanly(run.status) || drained != 0 || run.drain->error_bytes() != 0;
  if (!whole_ && failed) give_up_plan();
}

// Ends every part at once: one run of the whole object takes over.
void Tpool::give_up_plan() {
  given_up_ = true;
  for (Tpart_run& run : runs_) {
    if (run.started && !run.reaped) run.objdump->kill();
  }
}

// Tokens beyond what the parts still running and still to start need go back to make at once.
void Tpool::give_back_spare_tokens() {
  Tjobserver* js = setup_.jobserver;
  if (js == nullptr) return;
  const bool more_to_start = !given_up_ && next_ < parts_.size();
  const size_t needed = running_ + (more_to_start ? 1 : 0);
  while (js->held() > 0 && js->held() + 1 > needed) js->give_back();
}

ssize_t Tpool::read_at(char* buf, size_t n, off_t at) {
  for (;;) {
    const uint64_t seen = events();
    if (interrupted()) {
      errno = ECANCELED;
      return -1;
    }
    launch();
    if (given_up_ || death_ != 0) return 0;  // the listing one run makes replaces this one
    off_t base = 0;                          // where part i starts in the listing
    size_t i = 0;
    for (; i < runs_.size() && runs_[i].started; ++i) {
      const auto [held, ended] = runs_[i].drain->held();
      if (at - base < held) return runs_[i].drain->read_at(buf, n, at - base);
      if (!ended) break;
      base += held;
    }
    if (i == runs_.size()) return 0;
    wait_for_events(seen);
  }
}

Tpool::Toutcome Tpool::finish() {
  while (!given_up_ && death_ == 0 && next_ < parts_.size()) {
    const uint64_t seen = events();
    launch();
    if (next_ < parts_.size()) wait_for_events(seen);
  }
  if (given_up_ || death_ != 0) give_up_plan();
  for (Tpart_run& run : runs_) {
    if (run.started && !run.reaped) reap(run);
  }
  give_back_spare_tokens();
  for (Tpart_run& run : runs_) {
    if (!run.started) continue;
    const int err = run.drain->drain_result();
    if (err == 0) continue;
    if (run.drain->write_failed()) {
      throw Terr{"write tmpfile", reason_for("cannot write", run.drain->path(), err)};
    }
    throw Terr{"unknown", "cannot read objdump's output: " + std::string(std::strerror(err))};
  }
  for (const Tpart_run& run : runs_) {
    const int sig = death_signal(run.status);
    if (!run.started || (sig != SIGINT && sig != SIGQUIT)) continue;
    keyboard_death_ = sig;  // the user's Ctrl-C, not a part's own failure
    throw Terr{"unknown", describe_status(setup_.program, run.status)};
  }
  if (!whole_) return given_up_ ? Toutcome::run_once : verdict();
  for (const Tpart_run& run : runs_) {
    if (!exited_cleanly(run.status)) {
      throw Terr{"unknown", describe_status(setup_.program, run.status)};
    }
  }
  return Toutcome::complete;
}

void Tpool::pass_errors() {
  for (Tpart_run& run : runs_) {
    if (run.started) run.drain->pass_errors();
  }
}

void Tpool::abandon() {
  for (Tpart_run& run : runs_) {
    if (!run.started || run.reaped) continue;
    run.objdump->kill();
    run.drain->stop();
  }
  for (Tpart_run& run : runs_) {
    if (run.started && !run.reaped) reap(run);
  }
  for (const Tpart_run& run : runs_) {
    const int sig = death_signal(run.status);
    if (!run.started || (sig != SIGINT && sig != SIGQUIT)) continue;
    keyboard_death_ = sig;
    throw Terr{"unknown", describe_status(setup_.program, run.status)};
  }
}

Tpool::Toutcome Tpool::verdict() const {
  std::vector<Tcut> cuts;
  std::vector<Tshard_text> texts;
  for (size_t i = 0; i < runs_.size(); ++i) {
    cuts.push_back(parts_[i].cut);
    texts.push_back(runs_[i].drain->text());
  }
  return seams_hold(cuts, texts) ? Toutcome::complete : Toutcome::run_once;
}

std::vector<std::pair<std::string, int>> Tpool::remove_listings() {
  std::vector<std::pair<std::string, int>> failures;
  for (Tpart_run& run : runs_) {
    if (run.drain && !run.drain->remove()) failures.emplace_back(run.drain->path(), errno);
  }
  return failures;
}
