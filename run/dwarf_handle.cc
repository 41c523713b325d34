// DWARF handle: opened on first use, for the steps of one run.
#include "run/dwarf_handle.h"

const Tobject_dwarf* Tdwarf_handle::get() {
  if (!opened_) {
    opened_ = true;
    if (fd_ >= 0) dwarf_ = Tobject_dwarf::open(fd_, path_);
  }
  return dwarf_.get();
}

void Tdwarf_handle::let_go() {
  opened_ = true;
  dwarf_.reset();
}
