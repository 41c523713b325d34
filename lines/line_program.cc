// Line programs decoded as bfd 2.40's dwarf2.c decodes them, its faults kept: objdump's -l
// answers come from these tables, so they must hold what bfd's hold, not what the standard says.
#include "lines/line_program.h"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace {

constexpr uint8_t lns_copy = 1, lns_advance_pc = 2, lns_advance_line = 3, lns_set_file = 4,
                  lns_set_column = 5, lns_negate_stmt = 6, lns_set_basic_block = 7,
                  lns_const_add_pc = 8, lns_fixed_advance_pc = 9;
constexpr uint8_t lne_end_sequence = 1, lne_set_address = 2, lne_define_file = 3,
                  lne_set_discriminator = 4, lne_hp_source_file_correlation = 0x80;
constexpr uint64_t lnct_path = 1, lnct_directory_index = 2, lnct_timestamp = 3, lnct_size = 4,
                   lnct_md5 = 5;
constexpr uint64_t form_block = 0x09, form_data2 = 0x05, form_data4 = 0x06, form_data8 = 0x07,
                   form_string = 0x08, form_data1 = 0x0b, form_strp = 0x0e, form_udata = 0x0f,
                   form_line_strp = 0x1f, form_data16 = 0x1e;

// bfd's read_string: a string up to its NUL, where an empty one (or one without NUL) is none.
std::optional<std::string> bfd_string(Tbyte_reader& r) {
  const void* nul = std::memchr(r.at, 0, r.left());
  if (nul == nullptr) {
    r.at = r.end;
    return std::nullopt;
  }
  const auto* stop = static_cast<const uint8_t*>(nul);
  std::string s(reinterpret_cast<const char*>(r.at), static_cast<size_t>(stop - r.at));
  r.at = stop + 1;
  if (s.empty()) return std::nullopt;
  return s;
}

// A string of .debug_str or .debug_line_str at an offset; none when empty, as bfd reads it.
bool indirect_string(Tsection_bytes section, uint64_t offset, std::optional<std::string>& out) {
  if (!section.present() || offset >= section.size) return false;
  const char* s = reinterpret_cast<const char*>(section.data) + offset;
  const void* nul = std::memchr(s, 0, section.size - offset);
  if (nul == nullptr) return false;
  out = std::nullopt;
  if (*s != '\0') out = std::string(s, static_cast<const char*>(nul));
  return true;
}

struct Tprogram_header {
  uint16_t version = 0;
  uint8_t offset_size = 4;
  uint8_t min_insn = 1;
  uint8_t max_ops = 1;
  int8_t line_base = 0;
  uint8_t line_range = 0;
  uint8_t opcode_base = 0;
  std::vector<uint8_t> opcode_lengths;
};

// The rows of the sequences as they are met, each row linked to the one before it by address,
// as bfd's add_line_info links them (rows out of order are put in place, a repeated address
// replaces the row before).
struct Tbuilder {
  struct Tnode {
    Tline_row row;
    int32_t prev = -1;
  };
  struct Tseq {
    uint64_t low_pc;
    int32_t last;
  };
  std::vector<Tnode> nodes;
  std::vector<Tseq> seqs;
  int32_t local_head = -1;
  // Steps taken back through rows out of order. bfd walks back as far as it must, which rows
  // that jump back and forth make quadratic; past this budget the program is refused.
  uint64_t back_steps = 0;
  bool too_slow() const { return back_steps > 64 * nodes.size() + 4096; }

  bool sorts_after(const Tline_row& a, int32_t b) const {
    const Tline_row& r = nodes[b].row;
    return a.address > r.address || (a.address == r.address && a.op_index > r.op_index);
  }
  void add(const Tline_row& row);
};

void Tbuilder::add(const Tline_row& row) {
  const auto info = static_cast<int32_t>(nodes.size());
  nodes.push_back({row, -1});
  Tseq* seq = seqs.empty() ? nullptr : &seqs.back();
  // bfd keeps only the last row of one address and end flag (its PR ld/4986).
  if (seq != nullptr && nodes[seq->last].row.address == row.address &&
      nodes[seq->last].row.op_index == row.op_index &&
      nodes[seq->last].row.end_sequence == row.end_sequence) {
    if (local_head == seq->last) local_head = info;
    nodes[info].prev = nodes[seq->last].prev;
    seq->last = info;
  } else if (seq == nullptr || nodes[seq->last].row.end_sequence) {
    seqs.push_back({row.address, info});
    local_head = info;
  } else if (row.end_sequence || sorts_after(row, seq->last)) {
    nodes[info].prev = seq->last;
    seq->last = info;
    if (local_head < 0) local_head = info;
  } else if (!sorts_after(row, local_head) &&
             (nodes[local_head].prev < 0 || sorts_after(row, nodes[local_head].prev))) {
    nodes[info].prev = nodes[local_head].prev;
    nodes[local_head].prev = info;
  } else {
    int32_t later = seq->last;
    int32_t earlier = nodes[later].prev;
    while (earlier >= 0) {
      if (!sorts_after(row, later) && sorts_after(row, earlier)) break;
      if (++back_steps, too_slow()) return;
      later = earlier;
      earlier = nodes[earlier].prev;
    }
    local_head = later;
    nodes[info].prev = nodes[local_head].prev;
    nodes[local_head].prev = info;
    if (row.address < seq->low_pc) seq->low_pc = row.address;
  }
}

// bfd's sort_line_sequences: by start, the longest first, later-read first among equals; then
// nested sequences are dropped and overlapping ones trimmed so that they can be searched.
std::vector<Tline_sequence> sorted_sequences(const Tbuilder& b) {
  struct Tentry {
    uint64_t low_pc;
    int32_t last;
    size_t order;
  };
  std::vector<Tentry> all;
  for (size_t n = 0; n < b.seqs.size(); ++n) {
    const Tbuilder::Tseq& s = b.seqs[b.seqs.size() - 1 - n];  // bfd's list is newest first
    all.push_back({s.low_pc, s.last, n});
  }
  std::sort(all.begin(), all.end(), [&](const Tentry& x, const Tentry& y) {
    if (x.low_pc != y.low_pc) return x.low_pc < y.low_pc;
    const Tline_row& ex = b.nodes[x.last].row;
    const Tline_row& ey = b.nodes[y.last].row;
    if (ex.address != ey.address) return ex.address > ey.address;
    if (ex.op_index != ey.op_index) return ex.op_index > ey.op_index;
    return x.order < y.order;
  });
  std::vector<Tline_sequence> out;
  uint64_t last_high = 0;
  for (size_t n = 0; n < all.size(); ++n) {
    Tentry e = all[n];
    const uint64_t end = b.nodes[e.last].row.address;
    if (n > 0 && e.low_pc < last_high) {
      if (end <= last_high) continue;
      e.low_pc = last_high;
    }
    last_high = end;
    Tline_sequence seq;
    seq.low_pc = e.low_pc;
    for (int32_t i = e.last; i >= 0; i = b.nodes[i].prev) seq.rows.push_back(b.nodes[i].row);
    std::reverse(seq.rows.begin(), seq.rows.end());
    out.push_back(std::move(seq));
  }
  return out;
}

bool read_header(Tbyte_reader& r, const Tline_input& in, Tprogram_header& h, std::string& why) {
  uint64_t length = r.fixed(4);
  h.offset_size = 4;
  if (length == 0xffffffff) {
    length = r.fixed(8);
    h.offset_size = 8;
  } else if (length == 0 && in.addr_size == 8) {
    length = r.fixed(4);
    h.offset_size = 8;
  }
  if (r.overrun || length > r.left())
    return (why = "a line program is longer than its section"), false;
  r.end = r.at + length;
  h.version = static_cast<uint16_t>(r.fixed(2));
  if (h.version < 2 || h.version > 5) return (why = "a line program of an unread version"), false;
  const size_t fixed_part = h.offset_size + (h.version >= 5 ? 8 : (h.version >= 4 ? 6 : 5));
  if (fixed_part >= r.left()) return (why = "a line program header is cut short"), false;
  if (h.version >= 5) {
    r.u8();
    if (r.u8() != 0) return (why = "a line program with segment selectors"), false;
  }
  r.fixed(h.offset_size);  // the header length, which bfd does not use
  h.min_insn = r.u8();
  h.max_ops = h.version >= 4 ? r.u8() : 1;
  r.u8();  // default_is_stmt: not part of what -l shows
  h.line_base = static_cast<int8_t>(r.u8());
  h.line_range = r.u8();
  h.opcode_base = r.u8();
  if (h.max_ops != 1) return (why = "a line program for several operations an instruction"), false;
  if (h.line_range == 0 || h.opcode_base == 0)
    return (why = "a line program header bfd rejects"), false;
  if (static_cast<size_t>(h.opcode_base - 1) >= r.left()) {
    return (why = "a line program header is cut short"), false;
  }
  h.opcode_lengths.assign(h.opcode_base, 1);
  for (unsigned i = 1; i < h.opcode_base; ++i) h.opcode_lengths[i] = r.u8();
  return !r.overrun || ((why = "a line program header is cut short"), false);
}

// One value of a DWARF 5 directory or file entry; false where the form is not one bfd reads so.
bool read_entry_value(Tbyte_reader& r, const Tline_input& in, uint64_t form,
                      std::optional<std::string>* text, uint64_t* number) {
  switch (form) {
    case form_string:
      if (text != nullptr)
        *text = bfd_string(r);
      else
        bfd_string(r);
      return true;
    case form_line_strp:
    case form_strp: {
      std::optional<std::string> s;
      const Tsection_bytes section = form == form_strp ? in.str : in.line_str;
      if (!indirect_string(section, r.fixed(in.offset_size), s)) return false;
      // bfd takes a path given as DW_FORM_strp for none.
      if (text != nullptr && form == form_line_strp) *text = s;
      return true;
    }
    case form_udata:
    case form_data1:
    case form_data2:
    case form_data4:
    case form_data8: {
      const uint64_t v = form == form_udata   ? r.uleb()
                         : form == form_data1 ? r.fixed(1)
                         : form == form_data2 ? r.fixed(2)
                         : form == form_data4 ? r.fixed(4)
                                              : r.fixed(8);
      if (number != nullptr) *number = static_cast<uint32_t>(v);
      return true;
    }
    case form_data16:
      r.skip(16);
      return true;
    case form_block:
      r.skip(r.uleb());
      return true;
    default:
      return false;
  }
}

// bfd's read_formatted_entries: a DWARF 5 directory or file table.
bool read_entries(Tbyte_reader& r, const Tline_input& in, bool files, Tline_program& t,
                  std::string& why) {
  const uint8_t format_count = r.u8();
  std::vector<std::pair<uint64_t, uint64_t>> format;
  for (unsigned i = 0; i < format_count; ++i) {
    const uint64_t type = r.uleb();
    format.emplace_back(type, r.uleb());
  }
  const uint64_t count = r.uleb();
  if (r.overrun || (format_count == 0 && count != 0) || count > r.left()) {
    return (why = "a line program's entry table is malformed"), false;
  }
  for (uint64_t i = 0; i < count; ++i) {
    Tline_file entry;
    for (const auto& [type, form] : format) {
      if (type < lnct_path || type > lnct_md5)
        return (why = "a line program entry of unknown content"), false;
      std::optional<std::string>* text = type == lnct_path ? &entry.name : nullptr;
      uint64_t* number = type == lnct_directory_index ? &entry.dir : nullptr;
      uint64_t unused = 0;
      if (type == lnct_timestamp || type == lnct_size) number = &unused;
      if (!read_entry_value(r, in, form, text, number) || r.overrun) {
        return (why = "a line program entry in a form bfd reads otherwise"), false;
      }
    }
    if (files) {
      t.files.push_back(entry);
    } else {
      t.dirs.push_back(entry.name);
    }
  }
  return true;
}

bool read_tables(Tbyte_reader& r, const Tline_input& in, const Tprogram_header& h, Tline_program& t,
                 std::string& why) {
  t.dwarf5 = h.version >= 5;
  if (t.dwarf5) return read_entries(r, in, false, t, why) && read_entries(r, in, true, t, why);
  for (std::optional<std::string> d; (d = bfd_string(r));) t.dirs.push_back(d);
  for (std::optional<std::string> f; (f = bfd_string(r));) {
    Tline_file entry{f, static_cast<uint32_t>(r.uleb())};
    r.uleb();
    r.uleb();
    t.files.push_back(entry);
  }
  return !r.overrun || ((why = "a line program's file table is cut short"), false);
}

struct Tdecoder {
  Tline_program& t;
  const Tprogram_header& h;
  uint8_t addr_size;
  Tbuilder b;
  std::map<std::string, int32_t> name_ids;
  std::string& why;
  // Each file number's name, joined once: a program may set its file at every other byte.
  std::unordered_map<uint32_t, int32_t> file_ids;
  // The bytes of the names joined, which long directories and many entries of them could make
  // quadratic in the program's size; past this the program is refused.
  uint64_t joined = 0, most_joined = 0;
  const uint8_t* section_start = nullptr;  // of .debug_line, for the operands' offsets

  int32_t name_id(const std::string& name) {
    if (name.empty()) return -1;  // bfd stores an empty name as none
    auto [it, added] = name_ids.emplace(name, static_cast<int32_t>(t.names.size()));
    if (added) t.names.push_back(name);
    return it->second;
  }
  bool file(uint64_t n, int32_t& id) {
    const auto key = static_cast<uint32_t>(n);
    if (auto it = file_ids.find(key); it != file_ids.end()) return (id = it->second), true;
    bool bad = false;
    const std::string name = t.file_name(n, bad);
    if (bad) return (why = "a line program names a file it does not have"), false;
    joined += name.size();
    if (joined > most_joined) return (why = "a line program's file names are too long"), false;
    id = name_id(name);
    file_ids.emplace(key, id);
    return true;
  }
  bool sequence(Tbyte_reader& r);
};

// One sequence of the program, up to its end_sequence or the program's end.
bool Tdecoder::sequence(Tbyte_reader& r) {
  Tline_row reg;
  reg.line = 1;
  // bfd 2.40 starts a DWARF 5 sequence in file 0, where the standard says file 1: the file
  // objdump names for a sequence that never sets its file.
  if (!t.files.empty() && !file(t.dwarf5 ? 0 : 1, reg.name)) return false;
  uint64_t low = ~uint64_t{0}, high = 0;
  bool addressed = false;
  auto emit = [&] {
    t.rows_before_address = t.rows_before_address || !addressed;
    b.add(reg);
    reg.discriminator = 0;
    low = std::min(low, reg.address);
    high = std::max(high, reg.address);
  };
  while (!reg.end_sequence && r.left() > 0) {
    if (b.too_slow()) return (why = "a line program's rows go back too often"), false;
    const uint8_t op = r.u8();
    if (op >= h.opcode_base) {
      const unsigned adjusted = op - h.opcode_base;
      reg.address += static_cast<uint64_t>(adjusted / h.line_range) * h.min_insn;
      reg.line += static_cast<uint32_t>(h.line_base + static_cast<int>(adjusted % h.line_range));
      emit();
      continue;
    }
    switch (op) {
      case 0: {
        const uint64_t length = r.uleb();
        const uint8_t ext = r.u8();
        if (ext == lne_end_sequence) {
          reg.end_sequence = true;
          emit();
          // bfd adds each sequence's span to the unit's ranges as its end is met.
          t.ended.push_back({low, high});
        } else if (ext == lne_set_address) {
          t.address_operands.push_back(static_cast<uint64_t>(r.at - section_start));
          addressed = true;
          reg.address = r.fixed(addr_size);  // bfd reads the unit's address size, not length
          reg.op_index = 0;
        } else if (ext == lne_define_file) {
          Tline_file f{bfd_string(r), static_cast<uint32_t>(r.uleb())};
          r.uleb();
          r.uleb();
          t.files.push_back(f);
        } else if (ext == lne_set_discriminator) {
          reg.discriminator = static_cast<uint32_t>(r.uleb());
        } else if (ext == lne_hp_source_file_correlation) {
          r.skip(length - 1);
        } else {
          return (why = "a line program opcode bfd rejects"), false;
        }
        break;
      }
      case lns_copy:
        emit();
        break;
      case lns_advance_pc:
        reg.address += h.min_insn * r.uleb();
        break;
      case lns_advance_line:
        reg.line += static_cast<uint32_t>(r.sleb());
        break;
      case lns_set_file:
        if (!file(static_cast<uint32_t>(r.uleb()), reg.name)) return false;
        break;
      case lns_set_column:
        r.uleb();
        break;
      case lns_negate_stmt:
      case lns_set_basic_block:
        break;
      case lns_const_add_pc:
        reg.address += static_cast<uint64_t>(h.min_insn) * ((255 - h.opcode_base) / h.line_range);
        break;
      case lns_fixed_advance_pc:
        reg.address += r.fixed(2);
        reg.op_index = 0;
        break;
      default:  // an opcode bfd does not know: its operands skipped by the header's counts
        for (unsigned i = 0; i < h.opcode_lengths[op]; ++i) r.uleb();
        break;
    }
  }
  return !r.overrun || ((why = "a line program is cut short"), false);
}

}  // namespace

std::string Tline_program::file_name(uint64_t number, bool& bad) const {
  auto n = static_cast<uint32_t>(number);
  if (!dwarf5) {
    // Before DWARF 5 file 0 means none, and the tables count from 1.
    if (n == 0) return "<unknown>";
    --n;
  }
  if (n >= files.size()) {
    bad = true;
    return "<unknown>";
  }
  const Tline_file& f = files[n];
  if (!f.name) return "<unknown>";
  if (f.name->front() == '/') return *f.name;
  auto dir = static_cast<uint32_t>(f.dir);
  if (!dwarf5) --dir;  // directory 0 wraps to none
  const std::string* sub = dir < dirs.size() && dirs[dir] ? &*dirs[dir] : nullptr;
  const std::string* base = nullptr;
  // bfd joins comp_dir/dir/name, leaving comp_dir out for an absolute dir, never normalising.
  if (sub == nullptr || sub->front() != '/') base = comp_dir ? &*comp_dir : nullptr;
  if (base == nullptr) {
    base = sub;
    sub = nullptr;
  }
  if (base == nullptr) return *f.name;
  if (sub != nullptr) return *base + "/" + *sub + "/" + *f.name;
  return *base + "/" + *f.name;
}

bool Tline_program::has_file(uint64_t number) const {
  const auto n = static_cast<uint32_t>(number);
  if (dwarf5) return n < files.size();
  return n == 0 || n - 1 < files.size();
}

namespace {

// The row of seq at or before address, its index into at: bfd's second binary search.
const Tline_row* row_in(const Tline_sequence& seq, uint64_t address, size_t& at) {
  const std::vector<Tline_row>& rows = seq.rows;
  size_t low = 0, high = rows.size(), mid = 0;
  const Tline_row* info = nullptr;
  while (low < high) {
    mid = (low + high) / 2;
    info = &rows[mid];
    if (address < info->address) {
      high = mid;
    } else if (mid + 1 < rows.size() && address >= rows[mid + 1].address) {
      low = mid + 1;
    } else {
      break;
    }
  }
  at = mid;
  if (info == nullptr || address < info->address || mid + 1 >= rows.size() ||
      address >= rows[mid + 1].address || info->end_sequence) {
    return nullptr;
  }
  return info;
}

// Whether the sequences and their rows keep the order that makes every search's end unique.
bool in_order(const std::vector<Tline_sequence>& sequences) {
  for (size_t i = 0; i < sequences.size(); ++i) {
    const Tline_sequence& s = sequences[i];
    if (s.rows.empty() || s.low_pc > s.end()) return false;
    if (i + 1 < sequences.size() && s.end() > sequences[i + 1].low_pc) return false;
    for (size_t r = 1; r < s.rows.size(); ++r) {
      if (s.rows[r].address < s.rows[r - 1].address) return false;
    }
  }
  return true;
}

}  // namespace

// bfd's lookup_address_in_line_info_table: the sequence by one binary search, then the row at
// or before the address by another; the end row and a sequence's last row answer nothing.
const Tline_row* Tline_program::find(uint64_t address) const {
  Tline_hint hint;
  size_t low = 0, high = sequences.size();
  const Tline_sequence* seq = nullptr;
  while (low < high) {
    const size_t mid = (low + high) / 2;
    seq = &sequences[mid];
    if (address < seq->low_pc) {
      high = mid;
    } else if (address >= seq->end()) {
      low = mid + 1;
    } else {
      break;
    }
  }
  if (seq == nullptr || address < seq->low_pc || address >= seq->end()) return nullptr;
  return row_in(*seq, address, hint.row);
}

// In ordered sequences the sequence that holds an address is the only one, and the row whose
// span [its address, the next row's) holds it the only one: the searches end there whatever
// they start from, so a row found around the hint is the one find would give.
const Tline_row* Tline_program::find(uint64_t address, Tline_hint& hint) const {
  if (ordered && hint.sequence < sequences.size()) {
    const Tline_sequence& seq = sequences[hint.sequence];
    const std::vector<Tline_row>& rows = seq.rows;
    if (address >= seq.low_pc && address < seq.end()) {
      for (size_t r = hint.row; r < hint.row + 2 && r + 1 < rows.size(); ++r) {
        if (address >= rows[r].address && address < rows[r + 1].address) {
          hint.row = r;
          return rows[r].end_sequence ? nullptr : &rows[r];
        }
      }
    }
  }
  if (!ordered) return find(address);
  // The sequence holding address, if any (the only one, as they are ordered).
  auto after = std::upper_bound(sequences.begin(), sequences.end(), address,
                                [](uint64_t a, const Tline_sequence& s) { return a < s.low_pc; });
  if (after == sequences.begin()) return nullptr;
  const Tline_sequence& seq = *(after - 1);
  if (address >= seq.end()) return nullptr;
  hint.sequence = static_cast<size_t>(after - 1 - sequences.begin());
  return row_in(seq, address, hint.row);
}

bool decode_line_program(const Tline_input& in, Tline_program& t, std::string& why) {
  if (!in.line.present() || in.line.size < 16)
    return (why = "the line section is too small"), false;
  if (in.offset >= in.line.size) return (why = "a line program offset is past its section"), false;
  Tbyte_reader r(in.line.data + in.offset, in.line.data + in.line.size);
  Tprogram_header h;
  if (!read_header(r, in, h, why)) return false;
  t.comp_dir = in.comp_dir;
  if (!read_tables(r, in, h, t, why)) return false;
  Tdecoder d{t, h, in.addr_size, {}, {}, why, {}, 0, 0, in.line.data};
  d.most_joined = 64 * (in.line.size + in.line_str.size + in.str.size) + (uint64_t{1} << 20);
  while (r.left() > 0) {
    if (!d.sequence(r)) return false;
  }
  t.sequences = sorted_sequences(d.b);
  t.ordered = in_order(t.sequences);
  return true;
}
