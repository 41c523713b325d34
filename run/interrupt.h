// Interrupts: a signal that ends srcmix first removes the temporary listing.
#pragma once

// While alive, SIGINT, SIGTERM and SIGHUP (unless ignored when srcmix started) remove the
// registered file, then end srcmix from the same signal. Restores the old handlers.
class Tinterrupt_cleanup {
 public:
  Tinterrupt_cleanup();
  ~Tinterrupt_cleanup();
  Tinterrupt_cleanup(const Tinterrupt_cleanup&) = delete;
  Tinterrupt_cleanup& operator=(const Tinterrupt_cleanup&) = delete;

  // The file to remove from now on (its name must outlive the registration), or none.
  static void remove_on_signal(const char* path);
};
