// Late close: the thread that closes, joined by its owner.
#include "proc/late_close.h"

#include <system_error>
#include <utility>

#include "proc/signals.h"

Tlate_close::Tlate_close(Tfd fd) {
  if (!fd) return;
  const int raw = fd.get();
  try {
    thread_ = thread_without_signals([raw] { ::close(raw); });
  } catch (const std::system_error&) {
    return;  // fd closes here
  }
  fd.release();  // the thread's now
}

Tlate_close::~Tlate_close() {
  if (thread_.joinable()) thread_.join();
}

Tlate_close& Tlate_close::operator=(Tlate_close&& other) noexcept {
  if (this != &other) {
    if (thread_.joinable()) thread_.join();
    thread_ = std::move(other.thread_);
  }
  return *this;
}
