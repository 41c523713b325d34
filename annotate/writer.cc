// Annotated listing writer: listing lines as read, each reference followed by its block.
#include "annotate/writer.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "annotate/line_index.h"
#include "annotate/window.h"
#include "annotate/window_cache.h"
#include "io/line_reader.h"

namespace {

constexpr std::string_view separator = "#; \n";

void write_text_line(Toutput& out, std::string_view text) {
  out.put(text);
  out.put('\n');
}

// The line number with at least five digits, zero-padded.
void write_line_number(Toutput& out, uint32_t n) {
  char digits[10];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  for (size_t pad = count; pad < 5; ++pad) out.put('0');
  while (count > 0) out.put(digits[--count]);
}

void write_header(Toutput& out, const Tref& ref, const Tfile& f) {
  out.put(ref.back ? "#; <<[ " : "#;   [ ");
  write_line_number(out, ref.src_line);
  out.put(" ] (\"");
  out.put(f.name);
  out.put("\")\n");
}

// The prefix of each window line by its distance from the referenced line, from -context to
// +context; the referenced line's starts with the rule before it.
std::vector<std::string> window_prefixes(uint32_t context) {
  std::vector<std::string> prefixes;
  for (int64_t label = -int64_t{context}; label <= int64_t{context}; ++label) {
    if (label == 0) {
      prefixes.emplace_back("#; ===\n#;  0; ");
    } else {
      prefixes.push_back(std::string("#; ") + (label < 0 ? '-' : '+') +
                         std::to_string(label < 0 ? -label : label) + "; ");
    }
  }
  return prefixes;
}

// What a block needs besides the listing: the line buffer, the style, the window lines'
// prefixes, the cache, room for a window and, for compact blocks, the source lines shown since
// the last function line.
struct Tblock_work {
  Tblock_work(char* line_buf, const Tblock_style& block_style)
      : buf(line_buf), style(block_style), prefixes(window_prefixes(style.context)) {}
  char* buf;
  Tblock_style style;
  std::vector<std::string> prefixes;
  Twindow_cache cache;
  std::string window;
  std::unordered_set<uint64_t> shown;  // by shown_key
};

// A source line of a file as one key: ids are below 2^31 and window lines below 2^33.
uint64_t shown_key(int32_t file_id, uint64_t line) {
  return uint64_t{static_cast<uint32_t>(file_id)} << 33 | line;
}

// A window line at this distance from the referenced line, which stands between two rules.
void add_window_line(std::string& window, const Tblock_work& work, int64_t label,
                     std::string_view text) {
  window += work.prefixes[static_cast<size_t>(label + int64_t{work.style.context})];
  window += text;
  window += '\n';
  if (label == 0) window += "#; ===\n";
}

// The window lines of a reference to line s of f: none when f ends before the first of them,
// and none past the line during which f ends. Each line starts where the index says, so that
// only the shown start of a long line is read, and a line no longer than once. Compact blocks
// keep the referenced line and the lines not shown since the last function line. True when a
// line other than the referenced one is in the window.
bool read_window(Tblock_work& work, Tfile& f, uint32_t s) {
  work.window.clear();
  bool context = false;
  const Twindow w = window_for(s, work.style.context);
  off_t pos = find_line_pos(f, w.start);
  for (uint64_t l = w.start; pos != -1; ++l) {
    const bool own = l == s;
    if (!work.style.compact || work.shown.insert(shown_key(f.id, l)).second || own) {
      Tinput& in = f.fi->stream();
      in.seek(pos);
      const std::string_view line = read_line_start(work.buf, line_limit, &in);
      add_window_line(work.window, work, static_cast<int64_t>(l) - int64_t{s}, line);
      context = context || !own;
      if (in.error()) break;
    }
    if (l == w.end) break;
    pos = find_line_pos(f, l + 1);
  }
  return context;
}

// The window of a full block, from the cache when it holds it.
const std::string& full_window(Tblock_work& work, Tfile& f, uint32_t s) {
  if (const std::string* known = work.cache.find(f.id, s)) return *known;
  read_window(work, f, s);
  work.cache.keep(f.id, s, work.window);
  return work.window;
}

// The referenced line of a window that holds no other, without the rules that would set it
// apart from its context.
std::string_view without_rules(std::string_view window) {
  constexpr std::string_view rule = "#; ===\n";
  if (!window.starts_with(rule) || !window.ends_with(rule)) return window;
  return window.substr(rule.size(), window.size() - 2 * rule.size());
}

// A compact block's window decides its frame, so it is read first: a block whose context was
// all shown before is its header and its own line, with no rules.
void write_block(Toutput& out, Tfile& f, const Tref& ref, Tblock_work& work) {
  const bool framed = !work.style.compact || read_window(work, f, ref.src_line);
  if (framed) out.put(separator);
  write_header(out, ref, f);
  if (framed) out.put(separator);
  if (!work.style.compact) {
    out.put(full_window(work, f, ref.src_line));
  } else {
    out.put(framed ? std::string_view(work.window) : without_rules(work.window));
  }
  if (framed) out.put(separator);
}

// The copy of the listing: line by line as read, each pending reference line followed by its
// block. Lines that need no change are copied straight from the listing's buffer in runs.
// lst_line must count lines exactly as the scan did, through another reader: a line ends at
// a line feed or at the end of the listing, and the read after a final line feed is a line.
struct Tcopy {
  Ttables& t;
  Tinput* listing;
  Toutput& out;
  Tblock_work work;
  bool behind_scan = false;  // the smallest reference of each file is not known yet
  uint64_t lst_line = 0;
  size_t next_ref = 0;
  // Behind the scan, a block that only the whole scan can tell: its line is written, the block
  // waits for the scan's end.
  bool waiting = false;
  std::vector<bool> has_window_within{};  // by file id, behind the scan

  bool referenced() const {
    return next_ref < t.refs.size() && t.refs[next_ref].lst_line == lst_line;
  }

  void write_pending_block() {
    const Tref& ref = t.refs[next_ref];
    Tfile* f = find_file_by_id(t, ref.file_id);
    if (f != nullptr && behind_scan && !window_known(*f, ref)) {
      waiting = true;
      return;
    }
    ++next_ref;
    if (work.style.compact && ref.after_function) work.shown.clear();
    if (f != nullptr) write_block(out, *f, ref, work);
  }

  // Behind the scan, a file is indexed from its first line. Where a window starts within the
  // file, that index gives it as the index from the file's smallest reference will; one that
  // starts past the end shows what the smallest reference decides, known only at the scan's
  // end, unless a window of the file started within it before: the smallest lies above that.
  bool window_known(Tfile& f, const Tref& ref) {
    const size_t id = static_cast<size_t>(f.id);
    if (id < has_window_within.size() && has_window_within[id]) return true;
    if (f.line_pos.empty()) index_from_top(f);
    if (find_line_pos(f, window_for(ref.src_line, work.style.context).start) == -1) return false;
    if (id >= has_window_within.size()) has_window_within.resize(id + 1, false);
    has_window_within[id] = true;
    return true;
  }

  // Copies the complete, unchanged lines at the front of the listing's buffer, up to line
  // `last`; false when the next line needs the line reader (a CR, a zero byte, too long, cut
  // by the buffer's end).
  bool clean_lines(uint64_t last) {
    size_t available = 0;
    const char* p = listing->peek(available);
    size_t done = 0;
    size_t run = 0;  // start of the bytes not yet written
    while (done < available && lst_line < last && !waiting) {
      const size_t len = first_line_special(p + done, available - done);
      if (done + len == available || p[done + len] != '\n' || len > line_limit) break;
      const std::string_view line(p + done, len);
      done += len + 1;
      ++lst_line;
      if (!may_take_block(line) || !referenced()) continue;
      out.put({p + run, done - run});
      run = done;
      write_pending_block();
    }
    out.put({p + run, done - run});
    listing->consume(done);
    return done > 0 && (done == available || lst_line == last || waiting);
  }

  void one_line() {
    const std::string_view line = read_line_text(work.buf, line_limit, listing);
    ++lst_line;
    write_text_line(out, line);
    if (may_take_block(line) && referenced()) write_pending_block();
  }
};

}  // namespace

struct Twriter::Tstate {
  Tcopy copy;
};

Twriter::Twriter(Ttables& t, Tinput* listing, Toutput& out, char* buf, bool behind_scan)
    : state_(new Tstate{Tcopy{t, listing, out, Tblock_work(buf, t.style), behind_scan}}) {}

Twriter::~Twriter() = default;

void Twriter::write_to(uint64_t last) {
  Tcopy& copy = state_->copy;
  // After a failed write nothing more reaches the output: the run's end says why.
  while (copy.lst_line < last && !copy.waiting && !stream_ended(copy.listing) &&
         !copy.out.failed()) {
    if (!copy.clean_lines(last)) copy.one_line();
  }
}

std::optional<int32_t> Twriter::waiting_file() const {
  const Tcopy& copy = state_->copy;
  if (!copy.waiting) return std::nullopt;
  return copy.t.refs[copy.next_ref].file_id;
}

void Twriter::go_on_primed() {
  Tcopy& copy = state_->copy;
  copy.behind_scan = false;
  if (!copy.waiting) return;
  copy.waiting = false;
  copy.write_pending_block();
}

void Twriter::write_rest() { write_to(UINT64_MAX); }

void write_annotated(Ttables& t, Tinput* listing, Toutput& out, char* buf) {
  Twriter(t, listing, out, buf).write_rest();
}
