// Pool: an object's listing from one objdump run, or from parts run at once by a pool.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "io/input.h"
#include "proc/drain.h"
#include "proc/objdump.h"
#include "proc/temp_file.h"
#include "shard/archive.h"
#include "shard/seam.h"

class Tjobserver;

// One objdump of a disassembly in parts: its words after "objdump", the object's name last,
// and where its own text begins. A group of an archive's members is first copied out into an
// archive of its own, whose name then stands in the object's place.
struct Tpart {
  std::vector<std::string> words;
  Tcut cut;
  std::optional<std::pair<size_t, size_t>> members;
};

// What the objdumps of a disassembly share.
struct Tpool_setup {
  std::string program;  // objdump, or OBJDUMP
  std::string input;    // the object as named on the command line
  std::string tmp_dir;
  unsigned most_at_once = 1;                              // SRCMIX_JOBS, the memory bound
  Tjobserver* jobserver = nullptr;                        // make's, when srcmix runs under make -j
  const std::vector<Tarchive_member>* members = nullptr;  // an archive's, for groups of them
  int archive_fd = -1;
  std::vector<std::string> options{};  // SRCMIX_OBJDUMP_OPTIONS, for one run of the whole object
  bool hold_errors = false;            // one run's standard error waits for pass_errors()
  bool lines = true;                   // one run lists -drl; false: -dr, the engine adds lines
  // Functions listed alone: one run of the object for each, with --disassemble=NAME, their
  // listings one after another. Empty: the whole object.
  std::vector<std::string> functions{};
};

// The objdumps of one listing, each draining into a temporary listing of its own, read as one
// listing in order as the bytes arrive. Parts start in order, no more at once than allowed,
// each beyond the first on a token of make's jobserver when there is one; the reader's thread
// starts them as others end. A plan in parts is kept only when every part started and ended
// cleanly, said nothing on its standard error and joins the one before exactly: a part that
// fails ends the plan at once, and one run of the whole object, whose standard error goes to
// the user, is the listing instead.
class Tpool final : public Tbytes, Tdrain::Tobserver {
 public:
  enum class Toutcome { complete, run_once };

  // One run of the whole object when parts is empty, or one for each function of the setup,
  // each of which fails the listing as one run does. Throws Terr when one run's temporary
  // listing cannot be made or its objdump cannot start.
  Tpool(Tpool_setup setup, std::vector<Tpart> parts);
  // Ends the objdumps still running and gives their tokens back; the temporary listings go with
  // the object, silently.
  ~Tpool() override;
  Tpool(const Tpool&) = delete;
  Tpool& operator=(const Tpool&) = delete;

  // The listing, as one stream of bytes; read by one thread: the one that made the pool, or
  // one it lets read while it leaves the pool alone.
  Tbytes& listing() { return *this; }
  ssize_t read_at(char* buf, size_t n, off_t at) override;
  // From any thread: a read_at that waits, or comes later, fails at once with ECANCELED; the
  // reader is going.
  void interrupt_reads();
  // Waits for every objdump. Throws Terr for a failure that one run would have as well, and
  // when the keyboard's signal ended an objdump.
  Toutcome finish();
  // One run's standard error, held so far, goes to srcmix's from now on.
  void pass_errors();
  // Ends every objdump at once, its listing not wanted. Throws Terr when the keyboard's signal
  // had ended one: the user's Ctrl-C ends the run, whatever comes next.
  void abandon();
  // The keyboard signal (SIGINT or SIGQUIT) that ended an objdump, once finish or abandon threw
  // for it, for srcmix to die of too; 0 otherwise.
  int keyboard_death() const { return keyboard_death_; }
  // Removes the temporary listings; the names of those that could not be removed, with errno.
  std::vector<std::pair<std::string, int>> remove_listings();

 private:
  struct Tpart_run {
    std::unique_ptr<Ttemp_file> copy;  // an archive group's members
    std::unique_ptr<Tdrain> drain;
    std::unique_ptr<Tobjdump> objdump;
    int status = 0;
    bool started = false;
    bool reaped = false;
  };

  void drain_changed() override;
  uint64_t events();
  bool interrupted();
  void wait_for_events(uint64_t seen);
  void launch();
  bool may_start_another();
  int start(Tpart_run& run, const Tpart& part);
  void reap_ended();
  void reap(Tpart_run& run);
  void give_up_plan();
  void give_back_spare_tokens();
  Toutcome verdict() const;

  Tpool_setup setup_;
  std::vector<Tpart> parts_;
  bool whole_ = false;  // runs of the whole object: one, or one for each function
  size_t next_ = 0;     // the next part to start
  unsigned running_ = 0;
  unsigned most_at_once_;
  bool given_up_ = false;
  int death_ = 0;           // a keyboard signal ended a part: start no more
  int keyboard_death_ = 0;  // ...and finish or abandon threw for it

  std::mutex mutex_;  // the drains' news, for the reader to wait on
  std::condition_variable changed_;
  uint64_t events_ = 0;
  bool interrupted_ = false;
  // Declared after what the drains tell, so that they are ended before it goes.
  std::vector<Tpart_run> runs_;
};
