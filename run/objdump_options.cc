// objdump options: shell-like word splitting without a shell, and the allow-list of options.
#include "run/objdump_options.h"

#include <algorithm>
#include <array>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// One pass over the setting's text, building the word at hand.
struct Tsplitter {
  explicit Tsplitter(std::string_view setting) : text(setting) {}
  std::string_view text;
  size_t at = 0;
  std::string word;
  bool in_word = false;  // an empty quoted word ('') is a word too

  // Reads '...' from the opening quote at `at`; false when it is not closed.
  bool single_quoted() {
    const size_t end = text.find('\'', at + 1);
    if (end == std::string_view::npos) return false;
    word.append(text.substr(at + 1, end - at - 1));
    at = end + 1;
    return true;
  }

  // Reads "..." from the opening quote at `at`; false when it is not closed.
  bool double_quoted() {
    for (++at; at < text.size(); ++at) {
      const char c = text[at];
      if (c == '"') {
        ++at;
        return true;
      }
      const char next = at + 1 < text.size() ? text[at + 1] : '\0';
      if (c == '\\' && next == '\n') {
        ++at;
      } else if (c == '\\' && (next == '$' || next == '`' || next == '"' || next == '\\')) {
        word += text[++at];
      } else {
        word += c;
      }
    }
    return false;
  }

  // Reads a backslash outside quotes and what it keeps; one at the very end stays itself.
  void escaped() {
    if (at + 1 == text.size()) {
      word += '\\';
    } else if (text[at + 1] != '\n') {
      word += text[at + 1];
    }
    at += 2;
  }

  void end_word(std::vector<std::string>& words) {
    if (in_word) words.push_back(word);
    word.clear();
    in_word = false;
  }
};

constexpr std::array<std::string_view, 7> flags = {
    "-C", "--demangle", "-w", "--wide", "--no-show-raw-insn", "--show-raw-insn", "--inlines"};

constexpr std::array<std::string_view, 7> demangle_styles = {"none", "auto",  "gnu-v3", "java",
                                                             "gnat", "dlang", "rust"};

constexpr const char* allowed =
    "-C, --demangle[=STYLE], -M OPT, --disassembler-options=OPT, --[no-]show-raw-insn, -w, "
    "--wide, --insn-width=N, --inlines";

// objdump pads each instruction line to three columns a byte of the width: a width beyond what
// any instruction uses only makes the listing huge (a width of 10^7 wrote a gigabyte a line).
constexpr unsigned widest_insn = 64;

// Decimal without a leading zero: objdump would read "010" as octal, and "08" as 0.
bool is_usable_width(std::string_view n) {
  if (n.empty() || n.size() > 2 || n.front() == '0') return false;
  if (!std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  unsigned width = 0;
  for (const char c : n) width = width * 10 + static_cast<unsigned>(c - '0');
  return width >= 1 && width <= widest_insn;
}

std::string quoted(std::string_view word) { return std::string("'").append(word).append("'"); }

// Why the value of an option that takes one cannot be passed on; empty when it can.
std::string check_value(std::string_view option, std::string_view value) {
  if (value.empty()) return quoted(option) + " needs a value";
  if (option == "--insn-width" && !is_usable_width(value)) {
    return quoted(std::string(option) + "=" + std::string(value)) +
           ": the width is a whole number from 1 to " + std::to_string(widest_insn);
  }
  return {};
}

// The option and its value when word is one of the options that take a value in the same word,
// or an empty option.
std::pair<std::string_view, std::string_view> joined_value(std::string_view word) {
  if (word.size() > 2 && word.substr(0, 2) == "-M" && word[2] != '-') {
    return {"-M", word.substr(2)};
  }
  const size_t equals = word.find('=');
  if (equals == std::string_view::npos) return {};
  const std::string_view option = word.substr(0, equals);
  if (option == "--disassembler-options" || option == "--insn-width" || option == "--demangle") {
    return {option, word.substr(equals + 1)};
  }
  return {};
}

// Checks the option at words[i] and steps over it (and a value in the next word); the reason
// for refusing it, or empty.
std::string take_option(const std::vector<std::string>& words, size_t& i) {
  const std::string_view word = words[i++];
  if (std::find(flags.begin(), flags.end(), word) != flags.end()) return {};
  if (word == "-M" || word == "--disassembler-options" || word == "--insn-width") {
    // A next word that starts with '-' is the next option: this one has lost its value.
    if (i == words.size() || words[i].starts_with('-')) return quoted(word) + " needs a value";
    return check_value(word, words[i++]);
  }
  const auto [option, value] = joined_value(word);
  if (option == "--demangle") {
    if (std::find(demangle_styles.begin(), demangle_styles.end(), value) != demangle_styles.end())
      return {};
    return quoted(word) + ": STYLE is none, auto, gnu-v3, java, gnat, dlang or rust";
  }
  if (!option.empty()) return check_value(option, value);
  return quoted(word) + " is not a display option srcmix passes to objdump (" + allowed + ")";
}

// A bundle of short options ("-Cw", "-CMintel", "-wM intel") as one word each; false with why
// set for a letter that is no display option. -M takes the rest of the bundle, or the next word.
bool unbundle(const std::string& word, std::vector<std::string>& out, std::string& why) {
  for (size_t at = 1; at < word.size(); ++at) {
    const char c = word[at];
    if (c == 'M') {
      out.push_back("-M" + word.substr(at + 1));
      return true;
    }
    if (c != 'C' && c != 'w') {
      why = quoted(word) + ": '-" + c + "' is not a display option srcmix passes to objdump (" +
            allowed + ")";
      return false;
    }
    out.push_back(std::string("-") + c);
  }
  return true;
}

bool is_bundle(std::string_view word) {
  return word.size() > 2 && word[0] == '-' && (word[1] == 'C' || word[1] == 'w');
}

}  // namespace

Twords split_words(std::string_view text) {
  Twords out;
  Tsplitter s{text};
  while (s.at < text.size()) {
    const char c = text[s.at];
    if (is_blank(c)) {
      s.end_word(out.words);
      ++s.at;
    } else if (c == '\\' && s.at + 1 < text.size() && text[s.at + 1] == '\n') {
      s.at += 2;
    } else if (c == '\'' || c == '"') {
      s.in_word = true;
      if (!(c == '\'' ? s.single_quoted() : s.double_quoted())) {
        return {{}, std::string("a ") + c + " quote is not closed"};
      }
    } else {
      s.in_word = true;
      if (c == '\\') {
        s.escaped();
      } else {
        s.word += c;
        ++s.at;
      }
    }
  }
  s.end_word(out.words);
  return out;
}

Twords parse_objdump_options(std::string_view text) {
  Twords split = split_words(text);
  if (!split.error.empty()) return split;
  std::vector<std::string> words;
  for (const std::string& word : split.words) {
    if (!is_bundle(word)) {
      words.push_back(word);
    } else if (std::string why; !unbundle(word, words, why)) {
      return {{}, why};
    }
  }
  split.words = std::move(words);
  for (size_t i = 0; i < split.words.size();) {
    std::string why = take_option(split.words, i);
    if (!why.empty()) return {{}, why};
  }
  return split;
}
