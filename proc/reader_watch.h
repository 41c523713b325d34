// Reader watch: a pipe srcmix writes its output to, watched for its reader's going.
#pragma once

#include <thread>

#include "io/fd.h"

// While alive, and only where fd is a pipe, a thread waits for the pipe's reader to go (head
// that has its lines, a pager quit early) and then ends the run at once, objdumps and all, as
// the write that would fail later would end it. stop() ends the watch, before the run ends as
// it would without it.
class Treader_watch {
 public:
  explicit Treader_watch(int fd);
  ~Treader_watch() { stop(); }
  Treader_watch(const Treader_watch&) = delete;
  Treader_watch& operator=(const Treader_watch&) = delete;

  void stop();

 private:
  void watch(int fd) const;

  Tfd wake_;  // an eventfd that ends the watch
  std::thread thread_;
};
