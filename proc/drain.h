// Drain: objdump's standard output, received through a pipe into a temporary listing.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io/input.h"
#include "proc/temp_file.h"
#include "shard/cutter.h"

// srcmix writes the listing file itself, checking every write, since objdump ends with status
// 0 even when its own writes fail: a full disk cannot pass for a short listing. A thread of the
// listing drains the pipe; readers wait for its bytes, never poll a file someone else writes.
// A shard's listing keeps only its own part (cut) and may take objdump's standard error too,
// to count what it says, or to hold it until srcmix knows whether the listing is wanted.
class Tdrain final : public Tbytes {
 public:
  // Told, from the drain's thread, whenever bytes arrived or the drain ended.
  class Tobserver {
   public:
    virtual ~Tobserver() = default;
    virtual void drain_changed() = 0;
  };

  // What becomes of objdump's standard error: left alone (srcmix's own), taken and counted, or
  // taken and held until pass_errors() sends it on to srcmix's.
  enum class Terrors { left, counted, held };

  // Creates the file in dir and the pipes; nullptr with errno set when that fails.
  static std::unique_ptr<Tdrain> create(const std::string& dir,
                                        std::optional<Tcut> cut = std::nullopt,
                                        Terrors errors = Terrors::left);
  // Waits for the drain, which ends when the writing sides of the pipes are closed.
  ~Tdrain() override;
  Tdrain(const Tdrain&) = delete;
  Tdrain& operator=(const Tdrain&) = delete;

  // The pipes' writing sides, for objdump's standard output and error (-1: error left alone).
  int pipe_input() const { return out_in_; }
  int error_input() const { return err_in_; }
  // The capacity of standard output's pipe, and whether the drain lets it fill after a short
  // read: only in a pipe that holds far more than objdump writes meanwhile.
  int pipe_size() const { return pipe_size_; }
  bool gathers() const;
  // Starts draining once objdump holds the writing sides, which srcmix then closes; observer,
  // when given, must outlive the drain.
  void start_drain(Tobserver* observer = nullptr);

  // Waits until the bytes at `at` have arrived or the drain has ended.
  ssize_t read_at(char* buf, size_t n, off_t at) override;
  // The bytes the file holds now, and whether the drain has ended; never waits.
  std::pair<off_t, bool> held();
  // Waits until the file holds more than `at` bytes or the drain has ended: the bytes held,
  // and whether that is all.
  std::pair<off_t, bool> wait_beyond(off_t at);
  // Waits for the drain to end; 0, or the errno of the write (or pipe read) that failed.
  // Rethrows what the drain's thread ran into (std::bad_alloc, say), for srcmix's one way out.
  int drain_result();
  // After the drain: whether drain_result() names a failed write of the file.
  bool write_failed() const { return write_failed_; }
  // Ends the drain of a listing whose standard error is held, without waiting for the pipes'
  // writers; its result is then ECANCELED.
  void stop();
  // Writes what objdump said on its standard error so far to srcmix's, and from now on what it
  // says, as it says it. What is held is bounded: its first and last held_part bytes, and a
  // line between them that counts the bytes left out.
  void pass_errors();
  static constexpr size_t held_part = size_t{64} << 10;
  // After the drain: how many bytes objdump wrote on its standard error, and what the cut saw.
  size_t error_bytes() const { return error_bytes_; }
  const Tshard_text& text() const { return text_; }

  const std::string& path() const { return file_->path(); }
  // Removes the file; false with errno set when that fails.
  bool remove() { return file_->remove(); }

 private:
  Tdrain(std::unique_ptr<Ttemp_file> file, std::optional<Tcut> cut) : file_(std::move(file)) {
    if (cut) cutter_.emplace(std::move(*cut));
  }
  void drain();
  int drain_pipes(std::vector<char>& chunk);
  int drain_errors(std::vector<char>& chunk);
  bool keep(std::string_view bytes);
  void take_errors(const char* bytes, size_t n);
  void hold_errors(const char* bytes, size_t n);
  void close_inputs();

  std::unique_ptr<Ttemp_file> file_;
  int out_ = -1, out_in_ = -1;  // standard output's pipe: reading and writing side
  int err_ = -1, err_in_ = -1;  // standard error's, when taken
  int stop_ = -1;               // an eventfd that stop() makes readable
  int pipe_size_ = -1;
  Tobserver* observer_ = nullptr;
  std::optional<Tcutter> cutter_;
  bool write_failed_ = false;
  size_t error_bytes_ = 0;
  Tshard_text text_;

  std::mutex errors_mutex_;  // a held standard error's, shared with the drain
  bool hold_errors_ = false;
  bool passing_errors_ = false;
  std::string held_errors_;  // the first part
  std::string held_tail_;    // the last part, from a line's start once bytes were left out
  size_t errors_left_out_ = 0;

  std::mutex mutex_;  // guards what follows, shared with the drain
  std::condition_variable changed_;
  off_t committed_ = 0;  // bytes written to the file
  bool ended_ = false;
  int error_ = 0;
  std::exception_ptr failure_;  // what the drain's thread threw
  std::thread drain_;           // last: it starts after everything it uses
};
