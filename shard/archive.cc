// Archives: the members read with libelf, grouped by their code, written out again as ar does.
#include "shard/archive.h"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io/fd.h"
#include "io/output.h"

namespace {

constexpr std::string_view archive_magic = "!<arch>\n";
constexpr size_t short_name_room = 15;  // a name field of 16 bytes, the last one a '/'

uint64_t code_bytes_of(Elf* object) {
  uint64_t bytes = 0;
  for (Elf_Scn* scn = elf_nextscn(object, nullptr); scn != nullptr;
       scn = elf_nextscn(object, scn)) {
    GElf_Shdr shdr;
    if (gelf_getshdr(scn, &shdr) == nullptr) continue;
    if ((shdr.sh_flags & SHF_EXECINSTR) != 0 && shdr.sh_type != SHT_NOBITS) bytes += shdr.sh_size;
  }
  return bytes;
}

// A member objdump prints under the name libelf gives: no special member, no BSD name.
bool plain_member(const Elf_Arhdr& h) {
  if (h.ar_name == nullptr || h.ar_rawname == nullptr || *h.ar_name == '\0') return false;
  return std::strchr(h.ar_name, '/') == nullptr && std::strncmp(h.ar_rawname, "#1/", 3) != 0;
}

// The members, read through one archive descriptor; nullopt at the first one that is no
// plain ELF object. Read, not mapped: an archive cut short meanwhile must not raise SIGBUS.
std::optional<std::vector<Tarchive_member>> members_of(int fd) {
  Elf* archive = elf_begin(fd, ELF_C_READ, nullptr);
  if (archive == nullptr) return std::nullopt;
  std::optional<std::vector<Tarchive_member>> members;
  if (elf_kind(archive) == ELF_K_AR) members.emplace();
  Elf_Cmd command = ELF_C_READ;
  while (members) {
    Elf* m = elf_begin(fd, command, archive);
    if (m == nullptr) break;
    const Elf_Arhdr* h = elf_getarhdr(m);
    if (h != nullptr && (std::strcmp(h->ar_name, "/") == 0 || std::strcmp(h->ar_name, "//") == 0 ||
                         std::strcmp(h->ar_name, "/SYM64/") == 0)) {
      // ar's own symbol and name tables: not members objdump shows
    } else if (h == nullptr || !plain_member(*h) || elf_kind(m) != ELF_K_ELF ||
               elf_getbase(m) < 0 || h->ar_size < 0) {
      members.reset();
    } else {
      members->push_back({h->ar_name, static_cast<uint64_t>(elf_getbase(m)),
                          static_cast<uint64_t>(h->ar_size), code_bytes_of(m)});
    }
    command = elf_next(m);
    elf_end(m);
  }
  elf_end(archive);
  return members;
}

bool starts_as_archive(int fd) {
  char magic[archive_magic.size()];
  return ::pread(fd, magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
         std::string_view(magic, sizeof magic) == archive_magic;
}

// One header of ar's format: each field left-aligned in its width, padded with blanks.
std::string member_header(const std::string& name_field, uint64_t size) {
  std::string h(60, ' ');
  const auto put = [&](size_t at, size_t width, const std::string& text) {
    h.replace(at, std::min(width, text.size()), text.substr(0, width));
  };
  put(0, 16, name_field);
  put(16, 12, "0");
  put(28, 6, "0");
  put(34, 6, "0");
  put(40, 8, "644");
  put(48, 10, std::to_string(size));
  h.replace(58, 2, "`\n");
  return h;
}

bool needs_long_name(const std::string& name) {
  return name.size() > short_name_room || name.find(' ') != std::string::npos;
}

bool copy_range(int from, uint64_t offset, uint64_t size, int to) {
  std::vector<char> buffer(std::min<uint64_t>(size, uint64_t{1} << 20));
  for (uint64_t done = 0; done < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), size - done));
    const ssize_t got = ::pread(from, buffer.data(), n, static_cast<off_t>(offset + done));
    if (got == 0) errno = EIO;  // the archive shrank under us
    if (got <= 0) return false;
    if (!write_all(to, buffer.data(), static_cast<size_t>(got))) return false;
    done += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

std::optional<std::vector<Tarchive_member>> read_archive(const char* path) {
  // O_NONBLOCK: a FIFO must not block.
  const Tfd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::nullopt;
  return read_archive(fd.get());
}

std::optional<std::vector<Tarchive_member>> read_archive(int fd) {
  elf_version(EV_CURRENT);
  // Only a regular file that starts as an archive is read (a thin archive starts otherwise, and
  // names files elsewhere).
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !starts_as_archive(fd)) {
    return std::nullopt;
  }
  return members_of(fd);
}

std::vector<std::pair<size_t, size_t>> group_members(const std::vector<Tarchive_member>& members,
                                                     unsigned parts, uint64_t smallest) {
  uint64_t total = 0;
  for (const Tarchive_member& m : members) total += m.code_bytes;
  const uint64_t groups =
      std::min<uint64_t>({parts, members.size(), total / std::max<uint64_t>(smallest, 1)});
  if (groups < 2) return {};
  std::vector<std::pair<size_t, size_t>> result;
  uint64_t done = 0;  // code before the member at i
  size_t first = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    done += members[i].code_bytes;
    const uint64_t due = total * (result.size() + 1) / groups;  // where this group should end
    if (done >= due && result.size() + 1 < groups && i + 1 < members.size()) {
      result.emplace_back(first, i + 1);
      first = i + 1;
    }
  }
  result.emplace_back(first, members.size());
  if (result.size() < 2) return {};
  return result;
}

bool write_members(int archive_fd, const std::vector<Tarchive_member>& members, size_t first,
                   size_t last, int out_fd) {
  std::string names;  // ar's table of long names
  std::vector<std::string> fields;
  for (size_t i = first; i < last; ++i) {
    const std::string& name = members[i].name;
    if (!needs_long_name(name)) {
      fields.push_back(name + "/");
      continue;
    }
    fields.push_back(std::string("/").append(std::to_string(names.size())));
    names += name + "/\n";
  }
  std::string head(archive_magic);
  if (!names.empty()) {
    head += member_header("//", names.size()) + names;
    if (names.size() % 2 != 0) head += '\n';
  }
  if (!write_all(out_fd, head.data(), head.size())) return false;
  for (size_t i = first; i < last; ++i) {
    const Tarchive_member& m = members[i];
    const std::string h = member_header(fields[i - first], m.size);
    if (!write_all(out_fd, h.data(), h.size()) || !copy_range(archive_fd, m.offset, m.size, out_fd))
      return false;
    if (m.size % 2 != 0 && !write_all(out_fd, "\n", 1)) return false;
  }
  return true;
}
