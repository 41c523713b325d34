// Jobserver: the tokens of the make -j that srcmix runs under, one for each objdump beyond its
// first.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "proc/jobs.h"

// The most tokens all clients of srcmix hold at once: the objdumps it runs at most, less one.
constexpr size_t most_held = most_jobs - 1;

// Where make's jobserver is: a pipe srcmix inherited (read_fd and write_fd, make 4.3 and older)
// or a named FIFO (make 4.4); none when MAKEFLAGS names no jobserver srcmix can read.
struct Tjobserver_auth {
  int read_fd = -1;
  int write_fd = -1;
  std::string fifo;
  bool none() const { return read_fd < 0 && fifo.empty(); }
};

// A client of make's jobserver. srcmix runs its first objdump on the token make gave it by
// starting it, and one token of the jobserver for each further objdump. The bytes it took go
// back as they were: when given back, when the client ends, and from the signal handler when a
// signal ends srcmix. Use it from one thread, the one that takes the deadly signals (the main
// one), so that no signal can fall between a read and the token's registration.
class Tjobserver {
 public:
  // The jobserver auth names, or nullptr when it cannot be used: descriptors that are not open,
  // are not the two ends of one pipe, or were opened by srcmix itself (make closes them for a
  // recipe not marked '+', and the numbers may be taken again); a path that is no FIFO. Open it
  // before srcmix opens any descriptor. Every descriptor the client uses is close-on-exec.
  static std::unique_ptr<Tjobserver> open(const Tjobserver_auth& auth);
  // Gives back every token still held.
  ~Tjobserver();
  Tjobserver(const Tjobserver&) = delete;
  Tjobserver& operator=(const Tjobserver&) = delete;

  // Takes a token if one is there now; false when none is.
  bool try_take();
  // Gives one held token back; none held, nothing happens.
  void give_back();
  // How many tokens are held now: srcmix may run one objdump more than this.
  size_t held() const { return slots_.size(); }

 private:
  Tjobserver(int read_fd, int write_fd, int own_fd)
      : read_fd_(read_fd), write_fd_(write_fd), own_fd_(own_fd) {}
  bool take_now();
  ssize_t read_token(unsigned char& byte);

  int read_fd_;
  int write_fd_;
  int own_fd_;  // closed at the end; the inherited ends stay make's
  bool failed_ = false;
  bool read_without_waiting_ = false;  // read_fd_ is make's own, shared and blocking
  std::vector<int> slots_;             // the registry's slots of the tokens held
};

// Writes every token any client holds back to its jobserver. Async-signal-safe, for the handler
// that ends srcmix.
void give_back_held_tokens();
