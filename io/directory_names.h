// A directory's names, listed once, so that names which cannot open there cost no system call.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "io/string_hash.h"

// A listing names thousands of labels ("f():", "0000000000000000 <f>:") that are tried as files
// where they stand; against the names the directory held when first asked, each of those that
// is not there is answered without an open (docs/design.md has what the opens cost). A directory
// too large to list cheaply is not kept: every name may then be there.
class Tdirectory_names {
 public:
  static constexpr size_t default_most_names = 100000;

  explicit Tdirectory_names(std::string path = ".", size_t most_names = default_most_names)
      : path_(std::move(path)), most_names_(most_names) {}

  // False only for a name without a '/' that the directory did not hold.
  bool may_hold(std::string_view name);

 private:
  void list();

  std::string path_;
  size_t most_names_;
  bool listed_ = false;
  bool complete_ = false;
  std::unordered_set<std::string, Tstring_hash, std::equal_to<>> names_;
};
