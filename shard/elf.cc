// ELF reader: every field is read in the file's own byte order, every range is checked first.
#include "shard/elf.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <memory>
#include <unordered_set>

#include "io/input.h"

namespace {

constexpr uint64_t record_window = 4096;  // section headers or symbols read at a time

bool add_ok(uint64_t a, uint64_t b, uint64_t& sum) { return !__builtin_add_overflow(a, b, &sum); }
bool mul_ok(uint64_t a, uint64_t b, uint64_t& product) {
  return !__builtin_mul_overflow(a, b, &product);
}

// Where a field sits in its record and how many bytes it takes.
struct Tfield {
  uint32_t at;
  uint32_t width;
};

#define SRCMIX_FIELD(record, member) \
  Tfield { offsetof(record, member), sizeof(record::member) }

// The records and fields the reader uses, for one file class. Taken from glibc's structs so
// the numbers cannot drift, but the structs themselves are never laid over the bytes.
struct Tlayout {
  uint64_t ehdr_size, shdr_size, sym_size;
  Tfield e_type, e_shoff, e_shentsize, e_shnum, e_shstrndx;
  Tfield sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_addralign, sh_entsize;
  Tfield st_name, st_info, st_shndx, st_value, st_size;
};

template <class Ehdr, class Shdr, class Sym>
constexpr Tlayout layout_of() {
  return {sizeof(Ehdr),
          sizeof(Shdr),
          sizeof(Sym),
          SRCMIX_FIELD(Ehdr, e_type),
          SRCMIX_FIELD(Ehdr, e_shoff),
          SRCMIX_FIELD(Ehdr, e_shentsize),
          SRCMIX_FIELD(Ehdr, e_shnum),
          SRCMIX_FIELD(Ehdr, e_shstrndx),
          SRCMIX_FIELD(Shdr, sh_name),
          SRCMIX_FIELD(Shdr, sh_type),
          SRCMIX_FIELD(Shdr, sh_flags),
          SRCMIX_FIELD(Shdr, sh_addr),
          SRCMIX_FIELD(Shdr, sh_offset),
          SRCMIX_FIELD(Shdr, sh_size),
          SRCMIX_FIELD(Shdr, sh_link),
          SRCMIX_FIELD(Shdr, sh_addralign),
          SRCMIX_FIELD(Shdr, sh_entsize),
          SRCMIX_FIELD(Sym, st_name),
          SRCMIX_FIELD(Sym, st_info),
          SRCMIX_FIELD(Sym, st_shndx),
          SRCMIX_FIELD(Sym, st_value),
          SRCMIX_FIELD(Sym, st_size)};
}

constexpr Tlayout layout32 = layout_of<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>();
constexpr Tlayout layout64 = layout_of<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>();

template <class T>
T load(const unsigned char* p, bool swap) {
  T v;
  std::memcpy(&v, p, sizeof v);
  if (!swap) return v;
  if constexpr (sizeof v == 2) return __builtin_bswap16(v);
  if constexpr (sizeof v == 4) return __builtin_bswap32(v);
  return __builtin_bswap64(v);
}

// One record of the file; its fields are decoded on demand in the file's byte order.
struct Trecord {
  const unsigned char* p;
  bool big;
  uint64_t operator[](Tfield f) const {
    const bool swap = big != (std::endian::native == std::endian::big);
    switch (f.width) {
      case 1:
        return p[f.at];
      case 2:
        return load<uint16_t>(p + f.at, swap);
      case 4:
        return load<uint32_t>(p + f.at, swap);
      default:
        return load<uint64_t>(p + f.at, swap);
    }
  }
};

// The bytes of a file, handed out by range and checked against the file's size first.
class Tbyte_ranges {
 public:
  explicit Tbyte_ranges(uint64_t size) : size_(size) {}
  virtual ~Tbyte_ranges() = default;
  uint64_t size() const { return size_; }
  // The n bytes at offset, valid until the next call; nullopt when they do not lie inside the
  // file or cannot be read.
  std::optional<std::string_view> range(uint64_t offset, uint64_t n) {
    if (!holds(offset, n)) return std::nullopt;
    return fetch(offset, n);
  }
  // True when the n bytes at offset lie inside the file.
  bool holds(uint64_t offset, uint64_t n) const {
    uint64_t end;
    return add_ok(offset, n, end) && end <= size_;
  }

 private:
  virtual std::optional<std::string_view> fetch(uint64_t offset, uint64_t n) = 0;
  uint64_t size_;
};

class Tmemory_ranges final : public Tbyte_ranges {
 public:
  explicit Tmemory_ranges(std::string_view bytes) : Tbyte_ranges(bytes.size()), bytes_(bytes) {}

 private:
  std::optional<std::string_view> fetch(uint64_t offset, uint64_t n) override {
    return bytes_.substr(offset, n);
  }
  std::string_view bytes_;
};

// Reads just the ranges asked for, so a large object costs only its headers and symbols, into
// one buffer that only grows: the symbol table, read a window at a time, reuses the same pages.
class Tfile_ranges final : public Tbyte_ranges {
 public:
  // Takes over fd, which it closes.
  Tfile_ranges(int fd, uint64_t size) : Tbyte_ranges(size), file_(fd) {}

 private:
  std::optional<std::string_view> fetch(uint64_t offset, uint64_t n) override {
    if (n > capacity_) {
      buffer_ = std::make_unique_for_overwrite<char[]>(n);
      capacity_ = n;
    }
    for (uint64_t done = 0; done < n;) {
      const ssize_t got =
          file_.read_at(buffer_.get() + done, n - done, static_cast<off_t>(offset + done));
      if (got <= 0) return std::nullopt;  // an error, or the file shrank while being read
      done += static_cast<uint64_t>(got);
    }
    return std::string_view(buffer_.get(), n);
  }
  Tfile_bytes file_;
  std::unique_ptr<char[]> buffer_;
  uint64_t capacity_ = 0;
};

// The ELF header fields the reader needs, section numbering already resolved.
struct Theader {
  const Tlayout* layout;
  bool big;
  bool relocatable;
  uint64_t shoff;
  uint64_t shnum;
  uint64_t shstrndx;  // SHN_UNDEF: no section name string table
};

// The section header fields the reader needs.
struct Tshdr {
  uint32_t name, type, link;
  uint64_t flags, address, offset, size, alignment, entsize;
};

Tshdr decode_shdr(const Tlayout& l, Trecord r) {
  return {static_cast<uint32_t>(r[l.sh_name]),
          static_cast<uint32_t>(r[l.sh_type]),
          static_cast<uint32_t>(r[l.sh_link]),
          r[l.sh_flags],
          r[l.sh_addr],
          r[l.sh_offset],
          r[l.sh_size],
          r[l.sh_addralign],
          r[l.sh_entsize]};
}

// Calls each with the count records of record_size bytes at offset, read a window at a time so
// that one small buffer serves any table; false when the file ends first or each returns false.
template <class Each>
bool for_each_record(Tbyte_ranges& src, uint64_t offset, uint64_t count, uint64_t record_size,
                     bool big, Each each) {
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(count - done, record_window);
    uint64_t at;
    if (!mul_ok(done, record_size, at) || !add_ok(offset, at, at)) return false;
    const auto window = src.range(at, n * record_size);
    if (!window) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(window->data());
    for (uint64_t i = 0; i < n; ++i) {
      if (!each(Trecord{p + i * record_size, big})) return false;
    }
    done += n;
  }
  return true;
}

std::optional<Trecord> read_ident(Tbyte_ranges& src, const Tlayout*& layout) {
  const auto ident = src.range(0, EI_NIDENT);
  if (!ident || std::memcmp(ident->data(), ELFMAG, SELFMAG) != 0) return std::nullopt;
  const char cls = (*ident)[EI_CLASS];
  const char data = (*ident)[EI_DATA];
  if ((cls != ELFCLASS32 && cls != ELFCLASS64) || (data != ELFDATA2LSB && data != ELFDATA2MSB)) {
    return std::nullopt;
  }
  layout = cls == ELFCLASS64 ? &layout64 : &layout32;
  const auto ehdr = src.range(0, layout->ehdr_size);
  if (!ehdr) return std::nullopt;
  return Trecord{reinterpret_cast<const unsigned char*>(ehdr->data()), data == ELFDATA2MSB};
}

// Extended numbering is followed: a count or string table index too large for the ELF header
// lives in section 0 (sh_size, sh_link), as objects with very many sections need.
std::optional<Theader> read_header(Tbyte_ranges& src) {
  const Tlayout* l = nullptr;
  const auto ehdr = read_ident(src, l);
  if (!ehdr) return std::nullopt;
  // Every field is taken now: the header's bytes last only until the next range is read.
  Theader h{l,
            ehdr->big,
            (*ehdr)[l->e_type] == ET_REL,
            (*ehdr)[l->e_shoff],
            (*ehdr)[l->e_shnum],
            (*ehdr)[l->e_shstrndx]};
  const uint64_t shentsize = (*ehdr)[l->e_shentsize];
  if (h.shoff == 0) {  // no section header table at all
    if (h.shnum != 0) return std::nullopt;
    h.shstrndx = SHN_UNDEF;
    return h;
  }
  if (shentsize != l->shdr_size) return std::nullopt;
  if (h.shstrndx >= SHN_LORESERVE && h.shstrndx != SHN_XINDEX) return std::nullopt;
  if (h.shnum != 0 && h.shstrndx != SHN_XINDEX) return h;
  const auto first = src.range(h.shoff, l->shdr_size);
  if (!first) return std::nullopt;
  const Tshdr s0 = decode_shdr(*l, {reinterpret_cast<const unsigned char*>(first->data()), h.big});
  if (h.shnum == 0) h.shnum = s0.size;
  if (h.shstrndx == SHN_XINDEX) h.shstrndx = s0.link;
  if (h.shnum == 0) return std::nullopt;  // a table without even section 0
  return h;
}

// Every section's file range must lie inside the file, except that NOBITS sections take none.
// Section 0 is skipped: with extended numbering its fields hold counts, not a range.
std::optional<std::vector<Tshdr>> read_shdrs(Tbyte_ranges& src, const Theader& h) {
  const Tlayout& l = *h.layout;
  uint64_t table_size;
  if (!mul_ok(h.shnum, l.shdr_size, table_size) || !src.holds(h.shoff, table_size)) {
    return std::nullopt;
  }
  std::vector<Tshdr> shdrs;
  shdrs.reserve(h.shnum);  // bounded by the file's size, which holds the table
  const bool ok = for_each_record(src, h.shoff, h.shnum, l.shdr_size, h.big, [&](Trecord r) {
    const Tshdr s = decode_shdr(l, r);
    if (!shdrs.empty() && s.type != SHT_NOBITS && !src.holds(s.offset, s.size)) return false;
    shdrs.push_back(s);
    return true;
  });
  if (!ok) return std::nullopt;
  return shdrs;
}

// The name at offset in a string table; nullopt when it starts or runs past the table's end.
std::optional<std::string_view> name_at(std::string_view table, uint64_t offset) {
  if (offset >= table.size()) return std::nullopt;
  const size_t end = table.find('\0', offset);
  if (end == std::string_view::npos) return std::nullopt;
  return table.substr(offset, end - offset);
}

std::optional<std::vector<Telf_section>> name_sections(Tbyte_ranges& src, const Theader& h,
                                                       const std::vector<Tshdr>& shdrs) {
  std::string_view names;
  if (h.shstrndx != SHN_UNDEF) {
    if (h.shstrndx >= shdrs.size()) return std::nullopt;
    const Tshdr& t = shdrs[h.shstrndx];
    if (t.type != SHT_STRTAB) return std::nullopt;
    const auto table = src.range(t.offset, t.size);
    if (!table) return std::nullopt;
    names = *table;
  }
  // Names may share bytes of the table (".text" is the tail of ".rela.text"), but names that add
  // up to more than twice the file's size come only from a file made to exhaust memory.
  uint64_t budget = 2 * src.size();
  std::vector<Telf_section> sections;
  sections.reserve(shdrs.size() - 1);
  for (size_t i = 1; i < shdrs.size(); ++i) {
    const Tshdr& s = shdrs[i];
    std::string_view name;
    if (h.shstrndx != SHN_UNDEF || s.name != 0) {
      const auto found = name_at(names, s.name);
      if (!found || found->size() > budget) return std::nullopt;
      name = *found;
      budget -= name.size();
    }
    sections.push_back({std::string(name), static_cast<uint32_t>(i), s.type, s.flags, s.address,
                        s.size, s.alignment});
  }
  return sections;
}

// The one SHT_SYMTAB section's index, 0 when there is none; nullopt for more than one.
std::optional<size_t> find_symtab(const std::vector<Tshdr>& shdrs) {
  size_t found = 0;
  for (size_t i = 1; i < shdrs.size(); ++i) {
    if (shdrs[i].type != SHT_SYMTAB) continue;
    if (found != 0) return std::nullopt;
    found = i;
  }
  return found;
}

bool is_function(uint64_t info) {
  const unsigned type = ELF64_ST_TYPE(info);
  return type == STT_FUNC || type == STT_GNU_IFUNC;
}

// The symbols bfd may name a function by when DWARF does not: all but data, thread-local,
// section and file symbols. Labels without a type count too.
bool may_name_code(uint64_t info) {
  const unsigned type = ELF64_ST_TYPE(info);
  return type != STT_OBJECT && type != STT_COMMON && type != STT_TLS && type != STT_SECTION &&
         type != STT_FILE;
}

// A symbol table of whole entries of the file's class, linked to a string table.
bool is_valid_symtab(const Tlayout& l, const std::vector<Tshdr>& shdrs, const Tshdr& t) {
  return t.entsize == l.sym_size && t.size % l.sym_size == 0 && t.link != 0 &&
         t.link < shdrs.size() && shdrs[t.link].type == SHT_STRTAB;
}

// The section a function symbol is defined in; 0 for other symbols, and for a reserved index
// (SHN_ABS, SHN_COMMON, SHN_XINDEX, ...), which with extended numbering leaves out the
// functions of sections from SHN_LORESERVE on.
uint64_t defining_section(const Tlayout& l, Trecord sym, size_t shnum) {
  const uint64_t shndx = sym[l.st_shndx];
  return shndx >= SHN_LORESERVE || shndx >= shnum ? 0 : shndx;
}

// The function symbols, and the symbols that may name code (functions among them).
struct Tsymbols {
  std::vector<Telf_symbol> functions;
  std::vector<Telf_symbol> code_names;
};

std::optional<Tsymbols> read_symbols(Tbyte_ranges& src, const Theader& h,
                                     const std::vector<Tshdr>& shdrs, size_t& file_symbols) {
  const auto at = find_symtab(shdrs);
  if (!at) return std::nullopt;
  Tsymbols symbols;
  if (*at == 0) return symbols;
  const Tlayout& l = *h.layout;
  const Tshdr& t = shdrs[*at];
  if (!is_valid_symtab(l, shdrs, t)) return std::nullopt;
  // Room for every symbol: pages never written are never touched, and the excess goes below.
  symbols.functions.reserve(t.size / l.sym_size);
  const bool ok =
      for_each_record(src, t.offset, t.size / l.sym_size, l.sym_size, h.big, [&](Trecord sym) {
        const uint64_t info = sym[l.st_info];
        if (ELF64_ST_TYPE(info) == STT_FILE) ++file_symbols;
        const uint64_t shndx = defining_section(l, sym, shdrs.size());
        if (shndx == 0 || !may_name_code(info)) return true;
        uint64_t address = sym[l.st_value];
        if (h.relocatable && !add_ok(address, shdrs[shndx].address, address)) return false;
        const Telf_symbol s{static_cast<uint32_t>(shndx), address, sym[l.st_size]};
        if (is_function(info)) symbols.functions.push_back(s);
        symbols.code_names.push_back(s);
        return true;
      });
  if (!ok) return std::nullopt;
  return symbols;
}

bool before(const Telf_symbol& a, const Telf_symbol& b) {
  if (a.section != b.section) return a.section < b.section;
  if (a.address != b.address) return a.address < b.address;
  return a.size > b.size;
}

// Symbol tables list the locals before the globals, each group mostly in address order, so
// merging the runs already in order costs far less than sorting afresh.
void merge_runs(std::vector<Telf_symbol>& v) {
  std::vector<size_t> bounds{0};
  for (size_t i = 1; i < v.size(); ++i) {
    if (before(v[i], v[i - 1])) bounds.push_back(i);
  }
  bounds.push_back(v.size());
  while (bounds.size() > 2) {
    std::vector<size_t> merged{0};
    for (size_t r = 0; r + 2 < bounds.size(); r += 2) {
      const auto at = [&](size_t i) { return v.begin() + static_cast<std::ptrdiff_t>(bounds[i]); };
      std::inplace_merge(at(r), at(r + 1), at(r + 2), before);
      merged.push_back(bounds[r + 2]);
    }
    if (bounds.size() % 2 == 0) merged.push_back(bounds.back());  // an odd run out
    bounds = std::move(merged);
  }
}

// Sorts by (section, address) and keeps one symbol per place: the largest, since aliases and
// local labels typed as functions share the address of the function that holds them.
void sort_unique(std::vector<Telf_symbol>& functions) {
  merge_runs(functions);
  const auto same_place = [](const Telf_symbol& a, const Telf_symbol& b) {
    return a.section == b.section && a.address == b.address;
  };
  functions.erase(std::unique(functions.begin(), functions.end(), same_place), functions.end());
}

// The plan cuts code by addresses, up to each section's end, which must therefore exist.
bool code_ends_fit(const std::vector<Telf_section>& sections) {
  return std::none_of(sections.begin(), sections.end(), [](const Telf_section& s) {
    uint64_t end;
    return is_code(s) && !add_ok(s.address, s.size, end);
  });
}

std::optional<Telf> parse(Tbyte_ranges& src) {
  const auto h = read_header(src);
  if (!h) return std::nullopt;
  Telf elf;
  elf.relocatable = h->relocatable;
  if (h->shoff == 0) return elf;
  const auto shdrs = read_shdrs(src, *h);
  if (!shdrs) return std::nullopt;
  auto sections = name_sections(src, *h, *shdrs);
  if (!sections || !code_ends_fit(*sections)) return std::nullopt;
  auto symbols = read_symbols(src, *h, *shdrs, elf.file_symbols);
  if (!symbols) return std::nullopt;
  std::vector<Telf_symbol>& functions = symbols->functions;
  sort_unique(functions);
  if (functions.capacity() > 2 * functions.size()) functions.shrink_to_fit();
  elf.sections = std::move(*sections);
  elf.functions = std::move(functions);
  sort_unique(symbols->code_names);
  elf.code_names = std::move(symbols->code_names);
  return elf;
}

// The names of the symbols that objdump may start a block with: those that may name code,
// defined in a code section, each once, in the table's order.
std::optional<std::vector<std::string>> code_symbol_names(Tbyte_ranges& src) {
  const auto h = read_header(src);
  if (!h || h->shoff == 0) return std::nullopt;
  const auto shdrs = read_shdrs(src, *h);
  if (!shdrs) return std::nullopt;
  const auto at = find_symtab(*shdrs);
  if (!at) return std::nullopt;
  std::vector<std::string> names;
  if (*at == 0) return names;
  const Tlayout& l = *h->layout;
  const Tshdr& t = (*shdrs)[*at];
  if (!is_valid_symtab(l, *shdrs, t)) return std::nullopt;
  const Tshdr& strtab = (*shdrs)[t.link];
  const auto table = src.range(strtab.offset, strtab.size);
  if (!table) return std::nullopt;
  const std::string strings(*table);  // a range lasts only until the next one is read
  std::unordered_set<std::string_view> seen;
  const bool ok =
      for_each_record(src, t.offset, t.size / l.sym_size, l.sym_size, h->big, [&](Trecord sym) {
        const uint64_t shndx = defining_section(l, sym, shdrs->size());
        if (shndx == 0 || !may_name_code(sym[l.st_info])) return true;
        const Tshdr& s = (*shdrs)[shndx];
        if ((s.flags & SHF_EXECINSTR) == 0) return true;
        const auto name = name_at(strings, sym[l.st_name]);
        if (!name) return false;
        if (!name->empty() && seen.insert(*name).second) names.emplace_back(*name);
        return true;
      });
  if (!ok) return std::nullopt;
  return names;
}

// The regular file open at fd, which it takes over; nullptr where fd is none.
std::unique_ptr<Tfile_ranges> own_regular_file(int fd) {
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<Tfile_ranges>(fd, static_cast<uint64_t>(st.st_size));
}

// Reads the regular file open at fd, which it takes over.
std::optional<Telf> read_own_descriptor(int fd) {
  const std::unique_ptr<Tfile_ranges> src = own_regular_file(fd);
  if (!src) return std::nullopt;
  return parse(*src);
}

}  // namespace

std::optional<std::vector<std::string>> read_code_symbol_names(int fd) {
  const std::unique_ptr<Tfile_ranges> src = own_regular_file(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!src) return std::nullopt;
  return code_symbol_names(*src);
}

std::optional<Telf> read_elf(const char* path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer before fstat can refuse it.
  return read_own_descriptor(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
}

std::optional<Telf> read_elf(int fd) {
  return read_own_descriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

std::optional<Telf> read_elf_bytes(std::string_view bytes) {
  Tmemory_ranges src(bytes);
  return parse(src);
}

bool is_code(const Telf_section& s) {
  return (s.flags & SHF_EXECINSTR) != 0 && s.type != SHT_NOBITS && s.size > 0;
}
