// The sources that the real-objdump tests compile.
#include "tests/fixture_sources.h"

const char* const twice_h =
    "static inline int twice(int x)\n"
    "{\n"
    "  return x + x;\n"
    "}\n";

const char* const prog_c =
    "#include \"twice.h\"\n"
    "int total;\n"
    "\n"
    "int add(int a, int b)\n"
    "{\n"
    "  int s = a + b;\n"
    "  total += twice(s);\n"
    "  for (int i = 0; i < b; ++i)\n"
    "    total ^= i * a;\n"
    "  return s;\n"
    "}\n"
    "\n"
    "static int pick(int a) { return a > 3 ? twice(a) : a - 1; }\n"
    "int scale(int* v, int n)\n"
    "{\n"
    "  int r = 0;\n"
    "  for (int i = 0; i < n; ++i) r += pick(v[i]) * (i & 1 ? 3 : 5);\n"
    "  return r;\n"
    "}\n";

const char* const main_c =
    "int add(int a, int b);\n"
    "int main(int argc, char** argv)\n"
    "{\n"
    "  (void)argv;\n"
    "  return add(argc, 2 * argc) & 1;\n"
    "}\n";

// C++: templates and the standard library inlined, a lambda, and functions without a linkage
// name (extern "C", main), which take the ELF symbol's name.
const char* const shapes_cc =
    "#include <algorithm>\n"
    "#include <map>\n"
    "#include <string>\n"
    "#include <vector>\n"
    "namespace shapes {\n"
    "template <typename T> struct Box { T w, h; T area() const { return w * h; } };\n"
    "int total(const std::vector<Box<int>>& boxes) {\n"
    "  int sum = 0;\n"
    "  for (const auto& b : boxes) sum += b.area();\n"
    "  return sum;\n"
    "}\n"
    "std::string name_of(int n) {\n"
    "  static const std::map<int, std::string> names{{1, \"one\"}, {2, \"two\"}};\n"
    "  auto it = names.find(n);\n"
    "  return it == names.end() ? std::string(\"many\") : it->second;\n"
    "}\n"
    "}  // namespace shapes\n"
    "extern \"C\" int plain_sum(int* v, int n) {\n"
    "  std::sort(v, v + n, [](int a, int b) { return a > b; });\n"
    "  return n > 0 ? v[0] + plain_sum(v + 1, n - 1) : 0;\n"
    "}\n"
    "int main(int argc, char**) {\n"
    "  std::vector<shapes::Box<int>> b{{argc, 2}, {3, argc}};\n"
    "  return shapes::total(b) + static_cast<int>(shapes::name_of(argc).size());\n"
    "}\n";

// One symbol whose size spans the next, and one with no size: bfd's ELF fallback and its
// cache name the instructions after them.
const char* const span_s =
    "\t.text\n"
    "\t.globl wide\n"
    "\t.type wide, @function\n"
    "wide:\n"
    "\tmovl $1, %eax\n"
    "\tret\n"
    "\t.size wide, 32\n"
    "\t.p2align 4\n"
    "\t.globl inner\n"
    "\t.type inner, @function\n"
    "inner:\n"
    "\taddl %edi, %eax\n"
    "\tret\n"
    "\t.size inner, .-inner\n"
    "\t.globl tail\n"
    "tail:\n"
    "\tnop\n"
    "\tret\n";

// Line directives: a file that changes on one line (objdump 2.40 prints no place line for it),
// a discriminator, and line 0 (no place line, the last line kept).
const char* const loc_s =
    "\t.file 1 \"a.c\"\n"
    "\t.file 2 \"b.h\"\n"
    "\t.text\n"
    "\t.globl f\n"
    "\t.type f, @function\n"
    "f:\n"
    "\t.loc 1 10\n"
    "\tnop\n"
    "\t.loc 2 10\n"
    "\tnop\n"
    "\t.loc 2 10 0 discriminator 3\n"
    "\tnop\n"
    "\t.loc 2 0\n"
    "\tnop\n"
    "\t.loc 1 11\n"
    "\tret\n"
    "\t.size f, .-f\n";

void write_fixture_sources(const Tdir& dir) {
  write_file(dir.file("twice.h"), twice_h);
  write_file(dir.file("prog.c"), prog_c);
  write_file(dir.file("main.c"), main_c);
  write_file(dir.file("shapes.cc"), shapes_cc);
  write_file(dir.file("span.s"), span_s);
  write_file(dir.file("loc.s"), loc_s);
}
