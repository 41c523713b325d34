// Archive ties: where bfd's choice of a member's function rests on where malloc put its records,
// which is what one objdump run carries from one archive member to the next.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "shard/archive.h"

// bfd names an address by the function of the smallest range that holds it, and of two such
// functions of one length the one whose record lies at the higher address. Records are carved in
// order from blocks that malloc hands out, and in an archive the blocks come back from members
// freed before, so the later function does not always win: a member listed after other members
// can print another name than the same member listed after none, or after others.
//
// True when no member can show this: in no compile unit of any of the archive's `members` members
// do two functions share the smallest range at an address. False as well when a member's DWARF is
// there but cannot be read as bfd reads it (an unreadable unit, a form of range bfd 2.40 does not
// follow).
// The members are read on up to `threads` threads at once; false as well when the archive does
// not hold `members` members.
bool members_name_alike_anywhere(const std::string& archive, size_t members, unsigned threads = 1);
// The same for the archive open at fd, archive its path, whose members the caller read with
// read_archive; each member's bytes are read from fd by themselves.
bool members_name_alike_anywhere(int fd, const std::string& archive,
                                 const std::vector<Tarchive_member>& members, unsigned threads = 1);

// Both in one reading: whether the members name alike anywhere, as above, and whether a compile
// unit of a member from index `ties_from` on (in the archive's order, counting from 0) has such a
// tie. A unit that cannot be read as bfd reads it tells no tie.
struct Tarchive_ties {
  bool alike_anywhere = false;
  bool tie_from = false;
};
Tarchive_ties read_archive_ties(int fd, const std::string& archive,
                                const std::vector<Tarchive_member>& members, size_t ties_from,
                                unsigned threads = 1);
