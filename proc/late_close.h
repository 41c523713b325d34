// Late close: a descriptor closed on a thread of its own while the run goes on.
#pragma once

#include <thread>

#include "io/fd.h"

// The last descriptor of a file that was renamed over is what frees its blocks: on ext4 some
// 1.5 ms for a megabyte of an old output, which the rename would otherwise spend on the run's
// last steps. Closing it beside them hides that. The close is done, one way or the other, when
// this is destroyed.
class Tlate_close {
 public:
  Tlate_close() = default;
  // Starts closing fd; closes it at once where no thread can be had.
  explicit Tlate_close(Tfd fd);
  ~Tlate_close();
  Tlate_close(Tlate_close&& other) noexcept = default;
  Tlate_close& operator=(Tlate_close&& other) noexcept;
  Tlate_close(const Tlate_close&) = delete;
  Tlate_close& operator=(const Tlate_close&) = delete;

 private:
  std::thread thread_;
};
