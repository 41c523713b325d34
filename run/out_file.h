// The output file: a new file beside it, moved over it only once it is complete.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "io/output.h"
#include "run/temp_file.h"

// Where the annotated listing goes. A regular output (or one that does not exist yet) gets a
// new file in its directory, renamed over it after the last write, the flush and the close
// succeeded, so a failed or interrupted run leaves the old output exactly as it was; a link is
// followed to the file it names. An output that is no regular file (a device, a FIFO) is
// written directly, as is a writable output in a directory that takes no new files.
class Tout_file {
 public:
  // Finds out before the long objdump run whether out_name can be written, without touching
  // it, and prepares the new file. Throws Terr.
  explicit Tout_file(const std::string& out_name);

  // The stream to write the listing to; a direct output is opened only now, so that a FIFO
  // cannot hold up the run before objdump. Throws Terr.
  std::unique_ptr<Toutput> open();
  // After the last write: closes out and moves the new file over the output. Throws Terr.
  void commit(Toutput& out);

 private:
  void prepare_new_file(bool exists, mode_t mode);

  std::string out_name_;               // as the user named it, for the reason lines
  std::string target_;                 // the file that is written, links followed
  std::unique_ptr<Ttemp_file> fresh_;  // none when the output is written directly
};

// The file that writing to path would write: path, or the end of its chain of symbolic links.
// Empty with errno set when a link cannot be read or the chain does not end.
std::string follow_links(const std::string& path);
