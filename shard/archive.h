// Archives: a static library's members, which objdump disassembles each as an object of its
// own, split into groups that run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One member of an archive, as ar stored it.
struct Tarchive_member {
  std::string name;     // as objdump prints it: the member name, long names resolved
  uint64_t offset = 0;  // of its bytes in the archive
  uint64_t size = 0;
  uint64_t code_bytes = 0;  // in its code sections: what objdump's work grows with
};

// The members of the archive at path, in order; nullopt for anything but a plain archive of
// ELF objects with names of their own that can stand as file names (a thin or nested archive,
// a member that is no object, two members of one name).
std::optional<std::vector<Tarchive_member>> read_archive(const char* path);
// The same for the archive open at fd, read by offset.
std::optional<std::vector<Tarchive_member>> read_archive(int fd);

// Consecutive members in at most `parts` groups of similar code, each group [first, last);
// empty when one run is as good (one group, or less than smallest bytes of code a group).
std::vector<std::pair<size_t, size_t>> group_members(const std::vector<Tarchive_member>& members,
                                                     unsigned parts, uint64_t smallest);

// Writes members [first, last) of the archive open at archive_fd as an archive of their own
// to out_fd, under the same names; false with errno set when a read or write fails.
bool write_members(int archive_fd, const std::vector<Tarchive_member>& members, size_t first,
                   size_t last, int out_fd);
