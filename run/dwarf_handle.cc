// DWARF handle: opened on first use, for the steps of one run.
#include "run/dwarf_handle.h"

#include <sys/stat.h>

const Tobject_dwarf* Tdwarf_handle::get() {
  if (!opened_) {
    opened_ = true;
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) dwarf_ = Tobject_dwarf::open(path_);
  }
  return dwarf_.get();
}

void Tdwarf_handle::let_go() {
  opened_ = true;
  dwarf_.reset();
}
