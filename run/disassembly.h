// Disassembly: an object's listing from one objdump run, or from shards run at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "io/input.h"
#include "run/drain.h"
#include "run/objdump.h"
#include "shard/plan.h"

// The objdumps of one listing, each draining into a temporary listing of its own, read as one
// listing in order as the bytes arrive. A plan of shards is kept only when every shard ended
// cleanly, said nothing on its standard error and joins the one before exactly; otherwise the
// one run of the whole object, whose standard error goes to the user, is the listing.
class Tdisassembly {
 public:
  enum class Toutcome { complete, run_once };

  // Starts one objdump for each shard of plan, or one run of the whole object for an empty
  // plan, each with the display options after -drl. Throws Terr when a temporary listing
  // cannot be created or objdump cannot start.
  Tdisassembly(const std::string& program, const std::string& input,
               const std::vector<Tshard>& plan, const std::string& tmp_dir,
               const std::vector<std::string>& options = {});
  // Ends the objdumps still running; the temporary listings go with the object, silently.
  ~Tdisassembly();
  Tdisassembly(const Tdisassembly&) = delete;
  Tdisassembly& operator=(const Tdisassembly&) = delete;

  // The listing, as one stream of bytes.
  Tbytes& listing() { return chain_; }
  // Waits for every objdump. Throws Terr for a failure that one run would have as well; sets
  // death to the keyboard signal that ended an objdump, if one did.
  Toutcome finish(int& death);
  // Removes the temporary listings; the names of those that could not be removed, with errno.
  std::vector<std::pair<std::string, int>> remove_listings();

 private:
  void start(const std::vector<std::string>& words, std::optional<Tcut> cut, bool take_stderr,
             const std::string& tmp_dir);
  Toutcome check_shards() const;

  std::string program_;
  std::vector<Tcut> cuts_;
  // Declared before the objdumps, so that those are ended before their drains are waited for.
  std::vector<std::unique_ptr<Tdrain>> drains_;
  std::vector<std::unique_ptr<Tobjdump>> objdumps_;
  std::vector<int> statuses_;
  Tdrain_chain chain_{{}};
};
