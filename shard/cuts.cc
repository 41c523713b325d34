// Cuts: candidates for a part's start, the commands that show a part exactly, full reads.
#include "shard/cuts.h"

#include <algorithm>

namespace {

// Where a part of a relocatable object that starts at section r may take its warm-up from the
// first code section, up to an address that shows every section from r on whole (the stop cuts
// them all, at 0 as they start) and reaches a place where bfd reads every unit, when code after
// r is crowded: it costs far less than that section, and needs no section before r.
std::optional<uint64_t> prefix_for(const Tcode& code, const Thazards& h, uint32_t r) {
  const Telf_section& first = code.section(0);
  uint64_t stop = code.highest_end(r, static_cast<uint32_t>(code.n_sections() - 1));
  const Tposition from{r, code.section(r).address};
  const auto crowd = std::lower_bound(h.crowded.begin(), h.crowded.end(), from,
                                      [](const Tstretch& s, Tposition q) { return s.to < q; });
  if (crowd != h.crowded.end()) {
    std::optional<Tposition> reads_all;
    for (const auto* list : {&h.reads_all_units, &h.reads_all_units_if_listed}) {
      if (!list->empty() && list->front().rank == 0 && (!reads_all || list->front() < *reads_all)) {
        reads_all = list->front();
      }
    }
    if (!reads_all) return std::nullopt;
    stop = std::max(stop, reads_all->address + 1);
  }
  if (stop <= first.address || stop >= first.address + first.size / 2) return std::nullopt;
  return stop;
}

}  // namespace

std::vector<Tcandidate> candidates_of(const Tcode& code, const Thazards& hazards,
                                      bool relocatable) {
  std::vector<Tcandidate> all;
  for (uint32_t r = 0; r < code.n_sections(); ++r) {
    const Telf_section& s = code.section(r);
    if (r > 0) {
      // objdump carries its line state from one section into the next: the section before is
      // the warm-up, when disassembling it twice costs at most half a shard's work or twice
      // the section's own; or the first section's start is. Without one the part starts cold,
      // which the seams must bear out.
      const Telf_section& before = code.section(r - 1);
      if (before.size <= std::max(code.target_bytes() / 2, 2 * s.size)) {
        all.push_back({{r, s.address}, {r - 1, before.address}, true, true});
      }
      if (const auto stop = relocatable ? prefix_for(code, hazards, r) : std::nullopt) {
        all.push_back({{r, s.address}, code.start(), true, false, *stop});
      }
      all.push_back({{r, s.address}, {r, s.address}, true, false});
    }
    const std::vector<uint64_t>& blocks = code.blocks(r);
    for (size_t j = 1; j < blocks.size(); ++j) {
      all.push_back({{r, blocks[j]}, {r, blocks[j - 1]}, false, false});
    }
  }
  for (Tcandidate& c : all) {
    c.allowed = !start_forbidden(hazards, c.prefix_stop != 0 ? c.keep : c.warm);
    c.warm_work = c.prefix_stop != 0 ? code.work_at({0, c.prefix_stop}) - code.work_at(c.warm)
                                     : code.work_at(c.keep) - code.work_at(c.warm);
  }
  return all;
}

Tcommand command_for(const Tcode& code, const Tpiece& p) {
  Tcommand c;
  c.first_rank = p.prefix_stop != 0 ? p.keep.rank : p.warm.rank;
  const bool ends_at_section = p.end == code.end() || code.at_section_start(p.end);
  c.last_rank = ends_at_section && !(p.end == code.end()) ? p.end.rank - 1 : p.end.rank;
  if (!code.at_section_start(p.warm)) c.start = p.warm.address;
  if (!ends_at_section) c.stop = p.end.address;
  if (p.prefix_stop != 0) {
    c.prefix = true;
    if (c.stop)
      c.stop = 0;  // a part of a section as well: no one stop fits both; refused
    else
      c.stop = p.prefix_stop;
  }
  return c;
}

bool representable(const Tcode& code, const Tpiece& p) {
  const Tcommand c = command_for(code, p);
  if (c.last_rank < c.first_rank) return false;
  if (c.prefix) return *c.stop != 0 && code.highest_end(c.first_rank, c.last_rank) <= *c.stop;
  if (c.start && c.last_rank > c.first_rank &&
      code.lowest_start(c.first_rank + 1, c.last_rank) < *c.start) {
    return false;
  }
  return !c.stop || c.last_rank == c.first_rank ||
         code.highest_end(c.first_rank, c.last_rank - 1) <= *c.stop;
}

std::optional<Tfull_read> full_read_before_crowding(const Thazards& h, const Tpiece& p) {
  // A prefix's own lookups are dropped: only crowded code from keep on counts.
  const Tposition from = p.prefix_stop != 0 ? p.keep : p.warm;
  const auto crowd = std::lower_bound(h.crowded.begin(), h.crowded.end(), from,
                                      [](const Tstretch& s, Tposition q) { return s.to < q; });
  if (crowd == h.crowded.end() || !(crowd->from < p.end)) return Tfull_read{};
  const Tposition first = std::max(crowd->from, from);
  const auto sure = std::lower_bound(h.reads_all_units.begin(), h.reads_all_units.end(), p.warm);
  if (sure != h.reads_all_units.end() && *sure < first) return Tfull_read{};
  const auto listed = std::lower_bound(h.reads_all_units_if_listed.begin(),
                                       h.reads_all_units_if_listed.end(), p.warm);
  if (listed != h.reads_all_units_if_listed.end() && *listed < first) return Tfull_read{*listed};
  return std::nullopt;
}

Tpiece part_between(const Tcode& code, const std::vector<Tcandidate>& all,
                    std::optional<size_t> from, Tposition end) {
  if (!from) return {code.start(), code.start(), end};
  return {all[*from].warm, all[*from].keep, end, all[*from].prefix_stop};
}

bool warms_from_before(const Tcode& code, const std::vector<Tcandidate>& all,
                       std::optional<size_t> before, size_t cut) {
  return (before ? all[*before].keep : code.start()) <= all[cut].warm;
}
