// Engine listing: objdump -dr's listing with the lines that -l would add, made by the line
// engine as the -dr bytes arrive and kept in a temporary listing for the passes to read twice.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "io/input.h"
#include "lines/engine.h"
#include "proc/temp_file.h"

// The -drl listing of one object, read like any listing: a read past what the engine has
// written so far takes more of the -dr listing, in order, through the engine, on the reader's
// own thread. The -dr listing must be read by no one else; its end ends this listing.
class Tengine_listing final : public Tbytes {
 public:
  // How much of the -dr listing one read takes at a time.
  static constexpr size_t default_chunk = size_t{256} << 10;

  // Throws Terr when the temporary listing cannot be made in tmp_dir.
  Tengine_listing(Tbytes& dr_listing, std::unique_ptr<Tline_engine> engine,
                  const std::string& tmp_dir, size_t chunk = default_chunk);

  ssize_t read_at(char* buf, size_t n, off_t at) override;
  // Throws Terr when the temporary listing could not be written, which ended it early.
  void check_written() const;
  const std::string& path() const { return file_->path(); }
  // Removes the temporary listing; false with errno set when that fails.
  bool remove() { return file_->remove(); }

 private:
  bool take_more();
  void add_lines(std::string_view bytes);
  bool write_out();

  Tbytes& dr_listing_;
  std::unique_ptr<Tline_engine> engine_;
  std::unique_ptr<Ttemp_file> file_;
  std::string chunk_;
  std::string carry_;  // a -dr line whose line feed has not come yet
  std::string out_;    // the engine's lines, not yet written
  off_t dr_read_ = 0;  // bytes of the -dr listing taken
  off_t written_ = 0;  // bytes of this listing in the file
  bool ended_ = false;
  int write_error_ = 0;
};
