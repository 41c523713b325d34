// Engine listing: objdump -dr's listing with the lines that -l would add, made by the line
// engine on a thread of its own as the -dr bytes arrive and kept in a temporary listing for the
// passes to read twice.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "io/input.h"
#include "lines/engine.h"
#include "proc/temp_file.h"

// Opens the engine; nullptr, with why set, when it refuses.
using Tengine_open = std::function<std::unique_ptr<Tline_engine>(std::string& why)>;

// An engine opened already, handed over as the opening.
Tengine_open engine_opened(std::unique_ptr<Tline_engine> engine);

// The -drl listing of one object, read like any listing. From its making on, a thread opens
// the engine and then takes the -dr listing through it, in order, into the temporary listing,
// ahead of the reader, who waits for bytes not written yet. The -dr listing must be read by no
// one else until wait_ended() returns; its end ends this listing. Whatever way the run ends,
// the thread ends with the listing: interrupt, given, makes a -dr read that waits return.
class Tengine_listing final : public Tbytes {
 public:
  // How much of the -dr listing the thread takes at a time.
  static constexpr size_t default_chunk = size_t{256} << 10;

  // Throws Terr when the temporary listing cannot be made in tmp_dir, std::system_error when
  // the thread cannot start.
  Tengine_listing(Tbytes& dr_listing, Tengine_open open, const std::string& tmp_dir,
                  std::function<void()> interrupt = {}, size_t chunk = default_chunk);
  // Ends the thread: the -dr read is interrupted, the engine's opening waited for.
  ~Tengine_listing() override;
  Tengine_listing(const Tengine_listing&) = delete;
  Tengine_listing& operator=(const Tengine_listing&) = delete;

  // Waits for the engine's opening: true when it opened, false with why set when it refused
  // (the -dr listing is then not read). Throws again what the opening threw.
  bool opened(std::string& why);
  // After opened: the line check's table the engine read with its DWARF, once.
  Tcheck_table take_check_table();
  // Waits for the bytes at `at`; throws again what the thread ran into (std::bad_alloc, say).
  ssize_t read_at(char* buf, size_t n, off_t at) override;
  // Waits for the thread to be done with the -dr listing by itself, at its end or at the end
  // of the disk; the engine may still be going.
  void wait_ended();
  // Ends the thread at once: the -dr listing is not read further.
  void stop();
  // After wait_ended: throws Terr when the temporary listing could not be written, which ended
  // it early.
  void check_written() const;
  const std::string& path() const { return file_->path(); }
  // Removes the temporary listing, once the thread has ended; false with errno set when that
  // fails.
  bool remove();

 private:
  void make_listing(const Tengine_open& open);
  bool take_more(Tline_engine& engine);
  void add_lines(Tline_engine& engine, std::string_view bytes);
  bool write_out();
  void end(int read_error, std::exception_ptr failure);

  Tbytes& dr_listing_;
  std::function<void()> interrupt_;
  std::unique_ptr<Ttemp_file> file_;
  std::string chunk_;
  // The thread's own, until it ends.
  std::string carry_;  // a -dr line whose line feed has not come yet
  std::string out_;    // the engine's lines, not yet written
  off_t dr_read_ = 0;  // bytes of the -dr listing taken
  int write_error_ = 0;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;  // guards what follows, shared with the thread
  std::condition_variable changed_;
  bool open_done_ = false;
  bool engine_opened_ = false;
  std::string why_;  // the engine's refusal
  Tcheck_table check_table_;
  off_t written_ = 0;   // bytes of this listing in the file
  bool ended_ = false;  // the thread writes no more
  int read_error_ = 0;  // the errno of a -dr read that failed
  std::exception_ptr failure_;
  std::thread thread_;  // last: it starts after everything it uses
};
