// Listing with a line engine: the engine reads the -dr listing of the parts, or of the run that
// takes over from them with an engine of its own, and its lines are the listing's bytes; where
// the engine refuses, objdump's -drl is.
#include "run/listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "io/fd.h"
#include "tests/test_util.h"

namespace {

// A place line before each instruction, counting them: what this engine makes of a listing can
// be worked out from objdump's -dr listing alone.
class Tcounting_engine final : public Tline_engine {
 public:
  void add_line(std::string_view line, std::string& out) override {
    if (line.rfind("  ", 0) == 0 && line.find(":\t") != std::string_view::npos) {
      out += "n.c:" + std::to_string(++instructions_) + "\n";
    }
    out.append(line);
    out += '\n';
  }

 private:
  int instructions_ = 0;
};

std::string with_counted_lines(const std::string& listing) {
  std::string out;
  int n = 0;
  for (const std::string& line : split_lines(listing)) {
    if (line.rfind("  ", 0) == 0 && line.find(":\t") != std::string::npos) {
      out += "n.c:" + std::to_string(++n) + "\n";
    }
    out += line + "\n";
  }
  return out.substr(0, out.size() - 1);  // the last line was the empty one after the final feed
}

struct Tbig_object {
  Tdir dir;
  bool built = false;
  Tbig_object() {
    if (!on_path("gcc") || !on_path("objdump")) return;
    std::string c;
    for (int i = 0; i < 1500; ++i) {
      const std::string n = std::to_string(i);
      c += "int c" + n + "(int *p, int n) { int s = 0; for (int k = 0; k < n; ++k) s += p[k] * " +
           n + "; return s; }\n";
    }
    write_file(dir.file("n.c"), c);
    built = run_program({"gcc", "-O0", "-g", "-c", "n.c"}, dir.path, {}).status == 0;
  }
};

const Tbig_object& big_object() {
  static const Tbig_object made;
  return made;
}

std::string objdump_listing(const std::string& flags, const std::string& input) {
  const Tchild c = run_program({"objdump", flags, "--", input}, "/", {});
  EXPECT_EQ(c.status, 0);
  return c.out;
}

// All of a listing, read as the scan reads it, and whether it was complete.
std::string read_listing(Tlisting& listing, bool& complete) {
  std::string text;
  char buf[65536];
  for (ssize_t got;
       (got = listing.bytes().read_at(buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;) {
    text.append(buf, static_cast<size_t>(got));
  }
  complete = listing.finish();
  return text;
}

TEST(ListingWithEngine, TheEnginesLinesOfTheDrListingAreTheBytes) {
  if (!big_object().built) GTEST_SKIP() << "no gcc or objdump";
  const std::string input = big_object().dir.file("n.o");
  const Tfd input_fd(::open(input.c_str(), O_RDONLY | O_CLOEXEC));  // as the driver opens it
  const std::string counted = with_counted_lines(objdump_listing("-dr", input));
  const std::string drl = objdump_listing("-drl", input);
  Tdir dir;
  // A stand-in objdump whose parts fail when told to: one run of the whole object takes over.
  install_objdump_script(dir,
                         "echo \"$*\" >> \"$d/runs\"\n"
                         "case \"$*\" in *--start-address*) [ -e \"$d/fail\" ] && exit 1 ;; esac\n"
                         "exec /usr/bin/objdump \"$@\"\n");
  const struct {
    const char* name;
    unsigned jobs;
    bool parts_fail;
    bool refuse;
    bool out_of_memory;
    const std::string& expected;
    unsigned opened;
  } cases[] = {
      {"one run", 1, false, false, false, counted, 1},
      {"in parts", 4, false, false, false, counted, 1},
      {"parts that fail", 4, true, false, false, counted, 2},
      {"the engine refuses", 4, false, true, false, drl, 1},
      {"its opening runs out of memory", 4, false, false, true, drl, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file("bin/runs"));
    if (c.parts_fail) write_file(dir.file("bin/fail"), "");
    unsigned opened = 0;
    Tlisting_setup setup{dir.file("bin/objdump"), input, input_fd.get(), dir.path, {}};
    setup.jobs = c.jobs;
    setup.engine = Tengine_mode::automatic;
    // objdump --version is the real one's: the engine's choice passes every check before it.
    setup.open_engine = [&](const std::string& path, const Tengine_options&,
                            std::string& why) -> std::unique_ptr<Tline_engine> {
      ++opened;
      EXPECT_EQ(path, input);
      if (c.out_of_memory) throw std::bad_alloc();
      if (c.refuse) {
        why = "refused";
        return nullptr;
      }
      return std::make_unique<Tcounting_engine>();
    };
    Tlisting listing(std::move(setup));
    Tdwarf_handle dwarf(input);
    dwarf.read_through(input_fd.get());
    listing.plan(dwarf);
    listing.start();
    listing.wait_for_engine(dwarf);
    bool complete = false;
    std::string text = read_listing(listing, complete);
    if (!complete) {
      EXPECT_TRUE(listing.remove_listings().empty());
      listing.start();
      text = read_listing(listing, complete);
    }
    EXPECT_TRUE(complete);
    EXPECT_TRUE(text == c.expected) << text.size() << " bytes against " << c.expected.size();
    EXPECT_EQ(opened, c.opened);
    const std::string runs = read_file(dir.file("bin/runs"));
    EXPECT_EQ(runs.find("-drl") != std::string::npos, c.refuse || c.out_of_memory) << runs;
    EXPECT_EQ(runs.find(" -j ") != std::string::npos, c.jobs > 1) << runs;
    EXPECT_TRUE(listing.remove_listings().empty());
    EXPECT_TRUE(leftovers(dir.path).empty());
    std::filesystem::remove(dir.file("bin/fail"));
  }
}

}  // namespace
