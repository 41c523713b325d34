// Engine listing: -dr lines through the engine into a temporary listing, on demand of its reader.
#include "run/engine_listing.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "proc/errors.h"

Tengine_listing::Tengine_listing(Tbytes& dr_listing, std::unique_ptr<Tline_engine> engine,
                                 const std::string& tmp_dir, size_t chunk)
    : dr_listing_(dr_listing),
      engine_(std::move(engine)),
      file_(Ttemp_file::create(tmp_dir, "srcmix.")),
      chunk_(std::max<size_t>(chunk, 1), '\0') {
  if (!file_) {
    throw Terr{"write tmpfile", reason_for("cannot create a temporary listing in", tmp_dir, errno)};
  }
}

ssize_t Tengine_listing::read_at(char* buf, size_t n, off_t at) {
  while (at >= written_ && !ended_) {
    if (!take_more()) return -1;
  }
  if (at >= written_) return 0;
  const size_t held = static_cast<size_t>(written_ - at);
  for (;;) {
    const ssize_t got = ::pread(file_->fd(), buf, std::min(n, held), at);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Takes the next chunk of the -dr listing through the engine into the file; false with errno
// set when the -dr listing cannot be read. A write that fails ends the listing.
bool Tengine_listing::take_more() {
  const ssize_t got = dr_listing_.read_at(chunk_.data(), chunk_.size(), dr_read_);
  if (got < 0) return false;
  if (got == 0) {
    ended_ = true;
    if (!carry_.empty()) {
      // objdump ends every line; should one not be, it stays as it came.
      engine_->add_line(carry_, out_);
      out_.pop_back();
      carry_.clear();
    }
  } else {
    dr_read_ += got;
    add_lines(std::string_view(chunk_.data(), static_cast<size_t>(got)));
  }
  if (!write_out()) ended_ = true;
  return true;
}

// Gives the engine each line that is complete, without its line feed.
void Tengine_listing::add_lines(std::string_view bytes) {
  for (;;) {
    const size_t lf = bytes.find('\n');
    if (lf == std::string_view::npos) {
      carry_.append(bytes);
      return;
    }
    if (carry_.empty()) {
      engine_->add_line(bytes.substr(0, lf), out_);
    } else {
      carry_.append(bytes.substr(0, lf));
      engine_->add_line(carry_, out_);
      carry_.clear();
    }
    bytes.remove_prefix(lf + 1);
  }
}

bool Tengine_listing::write_out() {
  size_t done = 0;
  while (done < out_.size()) {
    const ssize_t put = ::write(file_->fd(), out_.data() + done, out_.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      write_error_ = put < 0 ? errno : ENOSPC;
      return false;
    }
    done += static_cast<size_t>(put);
    written_ += put;
  }
  out_.clear();
  return true;
}

void Tengine_listing::check_written() const {
  if (write_error_ != 0) {
    throw Terr{"write tmpfile", reason_for("cannot write", file_->path(), write_error_)};
  }
}
