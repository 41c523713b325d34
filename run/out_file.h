// The output file: its name, and a new file moved or copied over the output only once it is
// complete.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/fd.h"
#include "io/output.h"
#include "proc/temp_file.h"

// Thrown when the standard output's reader has gone (EPIPE): the run ends without a word and
// dies of SIGPIPE, as a pipeline's programs do.
struct Treader_gone {};

// True when the last path component of input ends in ".d" in any letter case.
bool has_output_extension(std::string_view input);

// The annotated listing's name: the last component's extension replaced by ".d".
std::string out_name_for(std::string_view input);

// The output of a run on input: `output` when it is named apart (SRCMIX_OUTPUT), else input's
// name with ".d". Throws Terr for an input that would be its own output.
std::string output_for(const std::optional<std::string>& output, const char* input);

// Where the annotated listing goes. A regular output (or one that does not exist yet) gets a
// new file in its directory, renamed over it after the last write, the flush and the close
// succeeded, so a failed or interrupted run leaves the old output exactly as it was; a link is
// followed to the file it names. Where the directory takes no new files, the new file is made
// in the temporary directory and copied over the output once complete. An output that is no
// regular file (a device, a FIFO) is written directly, and "-" is the standard output.
class Tout_file {
 public:
  static constexpr const char* standard_output = "-";

  // Finds out before the long objdump run whether out_name can be written, without touching
  // it, and prepares the new file. Refuses an output that is the input itself (through a link,
  // symbolic or hard, or as the standard output), plainly another tool's make dependency file,
  // or the standard output when srcmix was started with it closed. Throws Terr.
  Tout_file(const std::string& out_name, const std::string& input, const std::string& tmp_dir,
            bool standard_output_closed = false);

  // Refuses an output that is this source file, as first opened. Throws Terr.
  void refuse_source(const std::string& name, dev_t device, ino_t inode) const;
  // The stream to write the listing to; a direct output is opened only now, so that a FIFO
  // cannot hold up the run before objdump. Throws Terr.
  std::unique_ptr<Toutput> open();
  // Whether the listing goes into a new file in the output's directory, which may be written
  // before the run knows it is wanted, on the descriptor it holds already.
  bool new_file_renamed() const { return way_ == Tway::rename; }
  // The new file emptied, what out wrote dropped, to be written again. Throws Terr.
  void start_again(Toutput& out) const;
  // After the last write: closes out and puts the new file in place. Throws Terr; returns the
  // new files that could not be removed afterwards, with errno.
  std::vector<std::pair<std::string, int>> commit(Toutput& out);
  // After commit: the output file that the new one replaced, held from before the rename, so
  // that its blocks are freed by this descriptor's close rather than by the rename; none where
  // there was no such file.
  Tfd take_replaced() { return std::move(replaced_); }

 private:
  enum class Tway { rename, copy, direct, standard_output };

  void refuse_same_file(const struct stat& other, const char* role, const std::string& name) const;
  void check_standard_output(const std::string& input, bool closed);
  void prepare_new_file(const struct stat* existing, const std::string& tmp_dir);
  Tfd hold_old_output() const;
  void copy_into_place();
  void make_room(int to, off_t old_size, off_t new_size, std::vector<char>& chunk);

  std::string out_name_;  // as the user named it, for the reason lines
  std::string target_;    // the file that is written, links followed
  Tway way_ = Tway::rename;
  std::optional<std::pair<dev_t, ino_t>> existing_;  // the output's file, when there is one
  std::unique_ptr<Ttemp_file> fresh_;                // the new file, for rename and copy
  Tfd replaced_;                                     // the old output, once renamed over
};

// The file that writing to path would write: path, or the end of its chain of symbolic links.
// Empty with errno set when a link cannot be read or the chain does not end.
std::string follow_links(const std::string& path);

// The object whose listing the file at path holds, as objdump's header names it
// ("prog.o:     file format elf64-x86-64", or "In archive lib.a:"); empty when the file does
// not start as a listing does or cannot be read.
std::string object_listed_in(const std::string& path);
