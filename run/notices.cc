// Notices: the tables and the facts of an object turned into the words srcmix says about them.
#include "run/notices.h"

#include <elf.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "annotate/line_check.h"
#include "annotate/past_end.h"
#include "io/object_dwarf.h"

namespace {

// Whether a program name without a '/' is found on PATH, as objdump is started.
bool found_on_path(const std::string& program) {
  // An unset PATH falls back to /usr/bin:/bin. A PATH that is set but empty does not: it is one
  // empty entry, so the current directory is tried.
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (;;) {
    // The last entry has no colon, so substr takes all that is left and the entry is tried before
    // the loop gives up. A trailing colon leaves one more, empty entry.
    const size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // An empty entry in PATH means the current directory, as a shell reads it.
    const std::string file = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    if (::access(file.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

// The triplet of Debian's cross binutils for a machine, and the machine's name.
Tcross_objdump named_cross(const char* machine, const std::string& triplet) {
  // Only the package name changes: x86_64-linux-gnu gives the package binutils-x86-64-linux-gnu,
  // while the program keeps its underscore as x86_64-linux-gnu-objdump.
  std::string package = "binutils-" + triplet;
  // Debian's package names take no underscore.
  for (char& c : package) c = c == '_' ? '-' : c;
  return {machine, triplet + "-objdump", package};
}

std::string quoted(const std::string& name) { return "'" + name + "'"; }

}  // namespace

// The byte order matters only for 64-bit PowerPC and MIPS, and the width only for MIPS; the other
// machines get one triplet whatever those facts say.
Tcross_objdump cross_objdump_for(const Tobject_facts& f) {
  const bool le = !f.big_endian;
  switch (f.machine) {
    case EM_AARCH64:
      return named_cross("AArch64", "aarch64-linux-gnu");
    case EM_ARM:
      return named_cross("ARM", "arm-linux-gnueabihf");
    case EM_X86_64:
      return named_cross("x86-64", "x86_64-linux-gnu");
    case EM_386:
      return named_cross("i386", "i686-linux-gnu");
    case EM_RISCV:
      return named_cross("RISC-V", "riscv64-linux-gnu");
    case EM_PPC64:
      return named_cross("64-bit PowerPC", le ? "powerpc64le-linux-gnu" : "powerpc64-linux-gnu");
    case EM_PPC:
      return named_cross("PowerPC", "powerpc-linux-gnu");
    case EM_S390:
      return named_cross("S/390", "s390x-linux-gnu");
    case EM_SPARCV9:
      return named_cross("SPARC", "sparc64-linux-gnu");
    case EM_MIPS:
      // Wide big-endian MIPS has a machine name but no program or package; advice_after_failure
      // then points to binutils-multiarch.
      if (f.wide)
        return le ? named_cross("MIPS", "mips64el-linux-gnuabi64") : Tcross_objdump{"MIPS", {}, {}};
      return named_cross("MIPS", le ? "mipsel-linux-gnu" : "mips-linux-gnu");
    default:
      // An unlisted machine is named by its number, so 999 reads "ELF machine 999", with the other
      // two names empty.
      return {"ELF machine " + std::to_string(f.machine), {}, {}};
  }
}

// The host is fixed when srcmix is compiled, not looked up at run time.
bool host_disassembles(uint16_t machine) {
#if defined(__x86_64__) || defined(__i386__)
  return machine == EM_X86_64 || machine == EM_386;
#elif defined(__aarch64__)
  return machine == EM_AARCH64 || machine == EM_ARM;
#else
  (void)machine;
  return true;  // no word where srcmix does not know its host
#endif
}

std::string advice_after_failure(const Tobject_facts& f, const std::string& input,
                                 const std::string& objdump) {
  // Bitcode comes first because its facts need not say ELF, and the ELF test below would then
  // leave it without a word.
  if (f.bitcode) {
    return "srcmix: " + quoted(input) +
           " is LLVM bitcode (clang -flto), not machine code, so objdump cannot disassemble it: "
           "build it without -flto, or run srcmix on the linked program";
  }
  if (!f.elf || host_disassembles(f.machine)) return {};
  const Tcross_objdump cross = cross_objdump_for(f);
  // The objdump in use is already the cross one, so naming it again would not help. The names are
  // compared as written, without looking up a path.
  if (cross.program == objdump) return {};
  std::string text = "srcmix: " + quoted(input) + " is for " + cross.machine + ", which " +
                     quoted(objdump) + " may not read: ";
  if (cross.program.empty()) {
    return text +
           "set OBJDUMP to an objdump for that machine (binutils-multiarch has one for many)";
  }
  // The PATH lookup changes only the closing words; the program and package are named either way.
  return text + "set OBJDUMP=" + cross.program + " (" + cross.package + ", " +
         (found_on_path(cross.program) ? "on PATH)" : "not on PATH)");
}

std::string advice_without_blocks(const Tobject_facts& f, const std::string& input,
                                  bool debug_found) {
  if (!f.elf) return {};
  // Only an object without machine code stops here. A fat LTO object has code too and goes on to
  // the tests below.
  if (f.gcc_lto && !f.code) {
    return "srcmix: " + quoted(input) +
           " holds GCC's LTO bytecode and no machine code: build it with -ffat-lto-objects, or "
           "run srcmix on the linked program";
  }
  // Without code there is nothing to annotate, and with line information, here or in a debug file,
  // the missing source has another cause.
  if (!f.code || f.line_table || debug_found) return {};
  // From here on line information is known to be missing; the symbols only decide whether the file
  // is called stripped or compiled without -g.
  if (!f.symbols) {
    return "srcmix: " + quoted(input) +
           " is stripped and its debug file was not found, so it has no line information: "
           "install its debug file, or build it with -g";
  }
  return "srcmix: " + quoted(input) +
         " has no line information, so no source is shown: compile it with -g";
}

namespace {

// The hint for sources that were not found: a prefix rule for absolute paths, the directory of
// the example (or the one two examples share); a search directory for relative ones.
std::string hint_for(const std::vector<std::string>& examples, size_t count) {
  // There must be at least one example, and it must not be empty, since both front() calls rely on
  // it.
  const std::string& first = examples.front();
  const char* them = count == 1 ? "it" : "them";
  if (first.front() != '/')
    return std::string("SRCMIX_SOURCE_PATH=DIR finds ") + them + " under DIR";
  // "/build/src/a.c" gives "/build/src". A file right under the root gives an empty dir, written
  // as "/" in the rule below.
  std::string dir = first.substr(0, first.rfind('/'));
  if (examples.size() > 1) {
    std::string shared = dir;
    // The added slash makes whole components match, so "/build/src" is no prefix of
    // "/build/src2/b.c". For "/build/src/a.c" and "/build/inc/c.h" one step back leaves "/build".
    while (!shared.empty() && examples[1].compare(0, shared.size() + 1, shared + "/") != 0) {
      // The path is absolute, so a slash is always found and the loop ends at the latest with an
      // empty string.
      shared.erase(shared.rfind('/'));
    }
    // When the two examples share only the root, the first one's directory stays, as a rule for
    // "/" would be too wide.
    if (!shared.empty()) dir = shared;
  }
  return "SRCMIX_PREFIX_MAP=" + (dir.empty() ? std::string("/") : dir) + "=DIR maps " + them;
}

// One notice for the sources that opened nowhere; verbose names every one after it.
std::vector<std::string> missing_sources_notices(const Tmissing_sources& missing, bool verbose) {
  const std::string& first = missing.names.front();
  std::string text;
  if (missing.count == 1) {
    text = "1 source file named in the listing was not found: '" + first + "'";
  } else {
    text = std::to_string(missing.count) +
           " source files named in the listing were not found, such as '" + first + "'";
  }
  std::vector<std::string> notices{"srcmix: " + text + "; " +
                                   hint_for(missing.names, missing.count)};
  // A single missing file is already named in full by the first line.
  if (!verbose || missing.count == 1) return notices;
  for (const std::string& name : missing.names) notices.push_back("srcmix:   '" + name + "'");
  return notices;
}

}  // namespace

std::vector<std::string> notices_after_listing(Ttables& tables) {
  std::vector<std::string> notices;
  if (tables.misnamed.count != 0)
    notices.push_back(misnamed_notice(tables.misnamed, tables.verbose));
  // The count guards the call, which takes the first name without checking that there is one.
  if (tables.missing.count != 0) {
    for (std::string& notice : missing_sources_notices(tables.missing, tables.verbose))
      notices.push_back(std::move(notice));
  }
  for (std::string& notice : past_end_notices(tables)) notices.push_back(std::move(notice));
  return notices;
}

std::string advice_without_source(int fd, const std::string& input) {
  const Tobject_facts facts = read_object_facts(fd);
  // The tests run left to right, so the DWARF is opened only for ELF code without a line table. In
  // other cases debug_found stays false, which does not change the advice.
  const bool debug_found =
      facts.elf && facts.code && !facts.line_table && Tobject_dwarf::open(fd, input) != nullptr;
  return advice_without_blocks(facts, input, debug_found);
}
