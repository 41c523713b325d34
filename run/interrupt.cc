// Interrupts: remove the temporary listing, then die of the signal as if unhandled.
#include "run/interrupt.h"

#include <unistd.h>

#include <atomic>
#include <csignal>

namespace {

constexpr int cleanup_signals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction old_actions[3];
std::atomic<const char*> doomed_file{nullptr};

extern "C" void remove_and_die(int sig) {
  if (const char* path = doomed_file.exchange(nullptr)) ::unlink(path);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

Tinterrupt_cleanup::Tinterrupt_cleanup() {
  struct sigaction action {};
  action.sa_handler = remove_and_die;
  sigemptyset(&action.sa_mask);
  for (int sig : cleanup_signals) sigaddset(&action.sa_mask, sig);
  for (size_t i = 0; i < std::size(cleanup_signals); ++i) {
    sigaction(cleanup_signals[i], nullptr, &old_actions[i]);
    // A signal ignored by whoever started srcmix (nohup) stays ignored.
    if (old_actions[i].sa_handler != SIG_IGN) sigaction(cleanup_signals[i], &action, nullptr);
  }
}

Tinterrupt_cleanup::~Tinterrupt_cleanup() {
  doomed_file = nullptr;
  for (size_t i = 0; i < std::size(cleanup_signals); ++i) {
    sigaction(cleanup_signals[i], &old_actions[i], nullptr);
  }
}

void Tinterrupt_cleanup::remove_on_signal(const char* path) { doomed_file = path; }
