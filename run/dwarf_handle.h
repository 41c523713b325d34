// DWARF handle: the object's DWARF, opened once when a step of the run first asks for it, shared
// by the plan and the line check, and let go when no step needs it any more.
#pragma once

#include <memory>
#include <string>

#include "io/object_dwarf.h"

class Tdwarf_handle {
 public:
  explicit Tdwarf_handle(std::string path) : path_(std::move(path)) {}

  // The DWARF of the object at path when it is a regular file (a FIFO's bytes are objdump's);
  // nullptr for none, and once let go.
  const Tobject_dwarf* get();
  // Frees the DWARF, which takes memory in proportion to the object's debug information.
  void let_go();

 private:
  std::string path_;
  bool opened_ = false;
  std::unique_ptr<Tobject_dwarf> dwarf_;
};
