// Tables of the source files and source references that a listing names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "annotate/line_check.h"
#include "annotate/window.h"
#include "io/directory_names.h"
#include "io/source.h"
#include "io/source_finder.h"
#include "io/string_hash.h"

// A source file named by the listing: its path text, its stream and its line-offset index.
struct Tfile {
  int32_t id = 0;
  std::string name;             // the path exactly as the listing wrote it
  std::unique_ptr<Tsource> fi;  // the source file, closed with the entry
  uint32_t first_src_line = 0;  // smallest referenced line during the scan, then first indexed line
  std::vector<off_t> line_pos;  // entry k: byte offset of line first_src_line + k
  bool index_ends = false;      // the file ends at the last indexed line: nothing lies beyond

  Tfile(int32_t file_id, std::string_view path, std::unique_ptr<Tsource> source);

  uint32_t n_line_pos() const { return static_cast<uint32_t>(line_pos.size()); }
};

// One accepted reference line of the listing.
struct Tref {
  uint64_t lst_line = 0;  // 1-based listing line number; a listing may pass 2^32 lines
  int32_t file_id = 0;
  uint32_t src_line = 0;
  // Not above the highest line referenced before it: in any file, or, with the back mark
  // within functions, in its own file since the last function symbol's line.
  bool back = false;
  // For compact blocks and the back mark within functions: a function symbol's line
  // ("0000000000000040 <f>:") came between the reference before and this one.
  bool after_function = false;
};

// Only a line that holds something can be a reference: an empty line never takes a block.
inline bool may_take_block(std::string_view line) { return !line.empty(); }

// The source paths of the listing that opened nowhere and look like sources: a '/' or an
// extension, and a line number.
struct Tmissing_sources {
  size_t count = 0;
  std::vector<std::string> names;  // every one, in the order met
};

// Everything one run learns from its listing; entries are never removed or reordered.
struct Ttables {
  Tsource_pool sources;   // first: the files' sources live in it
  Tsource_finder finder;  // where a path that does not open as it stands is looked for
  Tdirectory_names here;  // the current directory, where paths open as they stand
  Tblock_style style;     // the context of the blocks, compact or not
  std::optional<timespec> object_changed;  // a source changed after it may not match the code
  std::string object_name;
  // The object's line tables, to check the file objdump names for each reference; none: no check.
  const Tline_table* line_table = nullptr;
  const std::vector<Tmember_lines>* member_lines = nullptr;  // an archive's, instead
  Tmissing_sources missing;
  Tmisnamed misnamed;
  std::vector<std::string> newer;  // sources changed after the object, in the order met
  bool verbose = false;            // notices name every case, not only the first
  std::deque<Tfile> files;         // a deque keeps entries in place as it grows
  std::vector<Tref> refs;          // in listing order
  int32_t next_file_id = 1;
  // Every path text met so far: the file it opened, or none (labels, headings, missing
  // sources), and whether it was looked for beyond where it stands, as a reference's path is.
  struct Tname {
    Tfile* file = nullptr;
    bool searched = false;
  };
  using Tnames = std::unordered_map<std::string, Tname, Tstring_hash, std::equal_to<>>;
  Tnames names;

  uint32_t n_files() const { return static_cast<uint32_t>(files.size()); }
  uint32_t n_refs() const { return static_cast<uint32_t>(refs.size()); }
};

// The entry whose name has exactly these bytes, or nullptr.
Tfile* find_file_by_name(Ttables& t, std::string_view name);

// The entry with this id, or nullptr.
Tfile* find_file_by_id(Ttables& t, int32_t id);

// Appends a file with the next id and its source, and names it by its path text.
Tfile& add_file(Ttables& t, std::string_view name, std::unique_ptr<Tsource> source);

// Appends a reference at the end of refs.
void add_ref(Ttables& t, const Tref& ref);
