// Disassembly: start the objdumps, drain them, decide whether the shards' listing holds.
#include "run/disassembly.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include "run/errors.h"

// Starts the objdumps and gives each a drain, then chains the drains in plan order so that a
// reader can follow the listing while the runs still write. Later, finish waits for the processes
// and the drains and settles the result: complete, run_once when the shards cannot be used, or a
// throw for a failure that is not the shards' own. It appends to statuses_, so it is to be called
// once per object.
Tdisassembly::Tdisassembly(const std::string& program, const std::string& input,
                           const std::vector<Tshard>& plan, const std::string& tmp_dir,
                           const std::vector<std::string>& options)
    : program_(program) {
  if (plan.empty()) {
    std::vector<std::string> words{"-drl"};
    words.insert(words.end(), options.begin(), options.end());
    words.insert(words.end(), {"--", input});
    start(words, std::nullopt, false, tmp_dir);
  } else {
    for (const Tshard& s : plan) {
      cuts_.push_back(s.cut);
      start(objdump_words(s, input, options), s.cut, true, tmp_dir);
    }
  }
  std::vector<Tdrain*> parts;
  for (const auto& l : drains_) parts.push_back(l.get());
  chain_ = Tdrain_chain(parts);
}

Tdisassembly::~Tdisassembly() {
  for (auto& objdump : objdumps_) objdump->kill();
}

void Tdisassembly::start(const std::vector<std::string>& words, std::optional<Tcut> cut,
                         bool take_stderr, const std::string& tmp_dir) {
  std::unique_ptr<Tdrain> drain = Tdrain::create(tmp_dir, std::move(cut), take_stderr);
  if (!drain) {
    throw Terr{"write tmpfile", reason_for("cannot create a temporary listing in", tmp_dir, errno)};
  }
  auto objdump =
      std::make_unique<Tobjdump>(program_, words, drain->pipe_input(), drain->error_input());
  if (objdump->start_error() != 0) {
    throw Terr{"unknown", reason_for("cannot run", program_, objdump->start_error())};
  }
  drain->start_drain();
  // Both are stored only after both have started, at the same index, by which check_shards pairs
  // drains_[i] with statuses_[i].
  drains_.push_back(std::move(drain));
  objdumps_.push_back(std::move(objdump));
}

Tdisassembly::Toutcome Tdisassembly::finish(int& death) {
  for (auto& objdump : objdumps_) statuses_.push_back(objdump->wait());
  // Drain errors come before exit statuses, so a listing that could not be written is reported as
  // that, not as an objdump failure.
  for (auto& drain : drains_) {
    const int err = drain->drain_result();
    if (err == 0) continue;
    if (drain->write_failed()) {
      throw Terr{"write tmpfile", reason_for("cannot write", drain->path(), err)};
    }
    throw Terr{"unknown", "cannot read objdump's output: " + std::string(std::strerror(err))};
  }
  // Looked at before the shards are checked: there, a shard ended by Ctrl-C would give run_once,
  // and objdump would be started again.
  for (int status : statuses_) {
    const int sig = death_signal(status);
    if (sig != SIGINT && sig != SIGQUIT) continue;
    death = sig;  // the user's Ctrl-C, not a shard's own failure
    throw Terr{"unknown", describe_status(program_, status)};
  }
  if (!cuts_.empty()) return check_shards();
  if (!exited_cleanly(statuses_.front())) {
    throw Terr{"unknown", describe_status(program_, statuses_.front())};
  }
  return Toutcome::complete;
}

Tdisassembly::Toutcome Tdisassembly::check_shards() const {
  std::vector<Tshard_text> texts;
  for (size_t i = 0; i < drains_.size(); ++i) {
    // A single byte on standard error rejects the whole plan, even when every shard exited with
    // status 0.
    if (!exited_cleanly(statuses_[i]) || drains_[i]->error_bytes() != 0) return Toutcome::run_once;
    texts.push_back(drains_[i]->text());
  }
  return seams_hold(cuts_, texts) ? Toutcome::complete : Toutcome::run_once;
}

std::vector<std::pair<std::string, int>> Tdisassembly::remove_listings() {
  std::vector<std::pair<std::string, int>> failures;
  for (auto& drain : drains_) {
    if (!drain->remove()) failures.emplace_back(drain->path(), errno);
  }
  return failures;
}
