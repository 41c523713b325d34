// A directory's names, listed once.
#include "io/directory_names.h"

#include <dirent.h>

#include <cerrno>
#include <memory>

// Answers from a set of names filled by one listing on the first question that needs it; a listing
// that fails or reaches the limit leaves the set empty and rules no name out.
bool Tdirectory_names::may_hold(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return true;
  if (!listed_) list();
  return !complete_ || names_.find(name) != names_.end();
}

void Tdirectory_names::list() {
  listed_ = true;
  // Closed also when a name cannot be stored.
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path_.c_str()), &::closedir);
  if (!dir) return;
  // readdir returns null both at the end and on an error; only errno tells them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir.get())) {
    if (names_.size() == most_names_) break;
    names_.emplace(entry->d_name);
  }
  complete_ = errno == 0 && names_.size() < most_names_;
  if (!complete_) names_.clear();
}
