// Destination: the unnamed early output, the move into the output file, the second writing.
#include "run/destination.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <utility>

#include "annotate/writer.h"
#include "run/driver.h"

namespace {

constexpr size_t listing_buffer_size = size_t{128} << 10;
constexpr uint32_t lines_between_checks = 4096;

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A quarter of the free space: the early copy must never be what fills a disk.
uint64_t space_for_early_output(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return 0;
  return uint64_t{vfs.f_bavail} * vfs.f_frsize / 4;
}

bool is_regular(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Tdestination::Tdestination(std::string out_name, const char* tmp_name, char* buf)
    : out_name_(std::move(out_name)),
      tmp_name_(tmp_name),
      buf_(buf),
      out_(create_unnamed_output(directory_of(out_name_).c_str())),
      early_budget_(out_ ? space_for_early_output(directory_of(out_name_)) : 0),
      early_(out_.get(), buf) {}

void Tdestination::listing_line(std::string_view line, const Tref* ref, Tfile* f) {
  early_.listing_line(line, ref, f);
  if (++lines_ % lines_between_checks != 0 || opened_) return;
  if (out_ && out_->written() > early_budget_) drop_early_output();
  if (objdump_ != nullptr && objdump_->ended() && objdump_->succeeded()) open();
}

void Tdestination::drop_early_output() {
  early_.abandon();
  out_.reset();
}

void Tdestination::open() {
  if (opened_) return;
  listing_ = open_input(tmp_name_, listing_buffer_size);
  if (!listing_) throw "open tmpfile";
  const int fd = create_output_file(out_name_.c_str());
  if (fd < 0) throw Terr{};
  opened_ = true;
  // Only a regular file can take the early copy and be emptied again if it does not hold. A
  // failed copy is a failed write of the output, reported when the output is complete.
  if (out_ && !early_.abandoned() && out_->flush() && is_regular(fd)) {
    out_->move_to(fd);
    return;
  }
  drop_early_output();
  out_ = std::make_unique<Toutput>(fd);
}

void Tdestination::finish(Ttables& t) {
  if (!early_.holds(t)) {
    if (out_->written() > 0 && !out_->restart()) throw "write output file";
    write_annotated(t, listing_.get(), *out_, buf_);
  }
  if (!out_->flush()) throw "write output file";
}
