// DWARF handle: the object's DWARF, opened once when a step of the run first asks for it, shared
// by the plan and the line check, and let go when no step needs it any more.
#pragma once

#include <memory>
#include <string>

#include "io/object_dwarf.h"

class Tdwarf_handle {
 public:
  explicit Tdwarf_handle(std::string path) : path_(std::move(path)) {}

  // The descriptor the object is read through, a regular file's; -1 (a FIFO, whose bytes are
  // objdump's) for none.
  void read_through(int fd) { fd_ = fd; }
  // The DWARF of the object read through that descriptor; nullptr for none, and once let go.
  const Tobject_dwarf* get();
  // Frees the DWARF, which takes memory in proportion to the object's debug information.
  void let_go();

 private:
  std::string path_;  // where a separate debug file is looked for
  int fd_ = -1;
  bool opened_ = false;
  std::unique_ptr<Tobject_dwarf> dwarf_;
};
