// The output end to end: where SRCMIX_OUTPUT sends it, and the files it must never replace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

const std::string old_listing = "the last good listing\n";
const std::string source = "int s;\n";

struct OutputFile : ::testing::Test {
  Tdir dir;
  std::string expected;  // the .d of prog.o
  void SetUp() override {
    write_file(dir.file("prog.o"), "object");
    write_file(dir.file("s.c"), source);
    install_fake_objdump(dir, "listed\ns.c:1\n");
    expected =
        "listed\n" + block("s.c:1", false, "#; ===\n#;  0; int s;\n#; ===\n#; +1; \n") + "\n";
  }
  void TearDown() override {
    EXPECT_TRUE(dir_entries(dir.file("tmp")).empty()) << "a temporary file was left behind";
    EXPECT_TRUE(leftovers(dir.path).empty()) << "a new output was left behind";
  }
  Tchild run(const std::vector<std::string>& env = {}) {
    std::filesystem::remove(dir.file("bin/args"));
    return run_srcmix_in(dir, {"prog.o"}, env);
  }
  bool objdump_ran() const { return file_exists(dir.file("bin/args")); }
};

// The output never replaces the input or a source the listing names, however it reaches them:
// through a symbolic link, a hard link, or a path in SRCMIX_OUTPUT. The input is known before
// objdump runs; the sources once the listing is read.
TEST_F(OutputFile, NeverReplacesTheInputOrASource) {
  const struct {
    const char* name;
    const char* file;  // what the output is a link to
    bool hard;
    const char* output;  // SRCMIX_OUTPUT, or the default prog.d
    const char* reason;
  } cases[] = {
      {"a symbolic link to the input", "prog.o", false, nullptr, "the input 'prog.o'"},
      {"a hard link to the input", "prog.o", true, nullptr, "the input 'prog.o'"},
      {"a symbolic link to a source", "s.c", false, nullptr, "the source 's.c'"},
      {"a hard link to a source", "s.c", true, nullptr, "the source 's.c'"},
      {"SRCMIX_OUTPUT through a link to the input", "prog.o", false, "out/prog.lst",
       "the input 'prog.o'"},
      {"SRCMIX_OUTPUT naming a source", "s.c", true, "s.c", "the source 's.c'"},
  };
  std::filesystem::create_directories(dir.file("out"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = c.output ? c.output : "prog.d";
    std::filesystem::remove(dir.file("prog.d"));
    std::filesystem::remove(dir.file("out/prog.lst"));
    if (output != c.file) {
      const std::string link = dir.file(output);
      ASSERT_EQ(c.hard ? ::link(dir.file(c.file).c_str(), link.c_str())
                       : ::symlink(dir.file(c.file).c_str(), link.c_str()),
                0);
    }
    const Tchild r = run(c.output ? std::vector<std::string>{std::string("SRCMIX_OUTPUT=") + output}
                                  : std::vector<std::string>{});
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: unknown\nsrcmix: cannot write '" + output +
                         "': it is the same file as " + c.reason + "\n");
    EXPECT_EQ(objdump_ran(), std::string(c.file) == "s.c");
    EXPECT_EQ(read_file(dir.file("prog.o")), "object");
    EXPECT_EQ(read_file(dir.file("s.c")), source);
  }
}

// "-" writes to the standard output, a pipe here, the bytes the file would hold; a write that
// fails is the output's failure.
TEST_F(OutputFile, ToTheStandardOutput) {
  const Tchild piped =
      run_program({"bash", "-c", "\"$0\" prog.o | cat > piped; exit ${PIPESTATUS[0]}", SRCMIX_BIN},
                  dir.path, srcmix_env(dir, {"SRCMIX_OUTPUT=-"}));
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(read_file(dir.file("piped")), expected);
  EXPECT_FALSE(file_exists(dir.file("prog.d")));
  const struct {
    const char* name;
    const char* command;
    const char* reason;
  } failures[] = {
      {"a full disk", "\"$0\" prog.o > /dev/full", "No space left on device"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    const Tchild c = run_program({"bash", "-c", f.command, SRCMIX_BIN}, dir.path,
                                 srcmix_env(dir, {"SRCMIX_OUTPUT=-"}));
    EXPECT_EQ(c.status, 1);
    EXPECT_EQ(c.err, std::string("error: write output file\nsrcmix: cannot write the standard "
                                 "output: ") +
                         f.reason + "\n");
  }
}

// A standard output that was closed, or that is the input or a source, is refused as a path
// would be, and nothing is written to it.
TEST_F(OutputFile, TheStandardOutputClosedOrAnotherFile) {
  const struct {
    const char* name;
    const char* command;
    const char* err;
    bool objdump_ran;
  } cases[] = {
      {"closed", "\"$0\" prog.o >&-",
       "error: write output file\nsrcmix: cannot write the standard output: Bad file descriptor\n",
       false},
      {"the input", "\"$0\" prog.o >> prog.o",
       "error: unknown\nsrcmix: cannot write the standard output: it is the same file as the "
       "input 'prog.o'\n",
       false},
      {"a source", "\"$0\" prog.o >> s.c",
       "error: unknown\nsrcmix: cannot write the standard output: it is the same file as the "
       "source 's.c'\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir.file("bin/args"));
    const Tchild r = run_program({"bash", "-c", c.command, SRCMIX_BIN}, dir.path,
                                 srcmix_env(dir, {"SRCMIX_OUTPUT=-"}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(objdump_ran(), c.objdump_ran);
    EXPECT_EQ(read_file(dir.file("prog.o")), "object");
    EXPECT_EQ(read_file(dir.file("s.c")), source);
  }
}

// A reader that goes before the listing's end (head, a pager quit early, one that reads
// nothing) ends srcmix as it ends objdump: no word, the status of SIGPIPE, nothing left behind.
// A closed pipe with SIGPIPE ignored from the start is a failed write.
TEST_F(OutputFile, AReaderThatGoesEndsTheRunQuietly) {
  std::string listing;
  for (int i = 0; i < 100000; ++i) listing += "   " + std::to_string(i) + ":\tnop\n";
  install_fake_objdump(dir, listing);
  for (const char* reader : {"head -1 >/dev/null", "true", "{ read -r line; read -r line; }"}) {
    SCOPED_TRACE(reader);
    const Tchild c = run_program(
        {"bash", "-c", std::string("\"$0\" -o - prog.o | ") + reader + "; exit ${PIPESTATUS[0]}",
         SRCMIX_BIN},
        dir.path, srcmix_env(dir));
    EXPECT_EQ(c.status, 128 + SIGPIPE);
    EXPECT_EQ(c.err, "");
    EXPECT_TRUE(dir_entries(dir.file("tmp")).empty());
    EXPECT_TRUE(leftovers(dir.path).empty());
    EXPECT_FALSE(file_exists(dir.file("prog.d")));
  }
  // With SIGPIPE ignored from the start, as the coreutils do, the closed pipe is an error.
  const Tchild ignoring = run_program(
      {"bash", "-c", "trap '' PIPE; \"$0\" -o - prog.o | true; exit ${PIPESTATUS[0]}", SRCMIX_BIN},
      dir.path, srcmix_env(dir));
  EXPECT_EQ(ignoring.status, 1);
  EXPECT_EQ(ignoring.err,
            "error: write output file\nsrcmix: cannot write the standard output: Broken pipe\n");
  EXPECT_TRUE(dir_entries(dir.file("tmp")).empty());
}

// A reader that goes while objdump still lists ends the run then: objdump is ended (it would
// mark its end in a file), and srcmix dies of SIGPIPE without a word or a temporary file. The
// listing is written only once complete, so a reader that waits for a first line (head -1)
// still waits for objdump; these leave without reading, or close the pipe and stay.
TEST_F(OutputFile, AReaderThatGoesEndsTheRunAtOnce) {
  install_objdump_script(dir,
                         "echo $$ > \"$d/pid\"; echo first; sleep 20; touch \"$d/finished\"\n");
  for (const char* reader : {"true", "exec <&-; sleep 0.2"}) {
    SCOPED_TRACE(reader);
    std::filesystem::remove(dir.file("bin/pid"));
    const Tchild c =
        run_program({"bash", "-c",
                     std::string("\"$0\" -o - prog.o | { ") + reader + "; }; exit ${PIPESTATUS[0]}",
                     SRCMIX_BIN},
                    dir.path, srcmix_env(dir));
    EXPECT_EQ(c.status, 128 + SIGPIPE);
    EXPECT_EQ(c.err, "");
    EXPECT_TRUE(dir_entries(dir.file("tmp")).empty());
    EXPECT_FALSE(file_exists(dir.file("bin/finished")));
    if (file_exists(dir.file("bin/pid"))) {
      EXPECT_TRUE(process_gone(std::stoi(read_file(dir.file("bin/pid")))));
    }
  }
}

// A path elsewhere gets the output, and nothing is written beside the input; an input ending in
// .d is no longer its own output then.
TEST_F(OutputFile, ToAPathElsewhere) {
  std::filesystem::create_directories(dir.file("out"));
  write_file(dir.file("out/prog.lst"), old_listing);
  const Tchild c = run({"SRCMIX_OUTPUT=out/prog.lst"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(read_file(dir.file("out/prog.lst")), expected);
  EXPECT_FALSE(file_exists(dir.file("prog.d")));
  EXPECT_TRUE(leftovers(dir.file("out")).empty());
  write_file(dir.file("prog.d"), "object");
  std::filesystem::remove(dir.file("bin/args"));
  const Tchild d = run_srcmix_in(dir, {"prog.d"}, {"SRCMIX_OUTPUT=out/prog.lst"});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(read_file(dir.file("bin/args")), "-drl\n--\nprog.d\n");
}

// Another tool's dependency file in the output's place stays as it is, decided before objdump
// runs; with SRCMIX_OUTPUT the run works beside it. srcmix's own earlier output is replaced.
TEST_F(OutputFile, AMakeDependencyFileIsLeftAlone) {
  const std::string deps = "prog.o: prog.c /usr/include/stdio.h \\\n /usr/include/features.h\n";
  write_file(dir.file("prog.d"), deps);
  const Tchild refused = run();
  ASSERT_TRUE(refused.exited);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "error: unknown\nsrcmix: 'prog.d' is a make dependency file, left as it is; "
            "SRCMIX_OUTPUT=FILE writes the listing elsewhere\n");
  EXPECT_FALSE(objdump_ran());
  EXPECT_EQ(read_file(dir.file("prog.d")), deps);

  const Tchild beside = run({"SRCMIX_OUTPUT=prog.lst"});
  EXPECT_EQ(beside.status, 0) << beside.err;
  EXPECT_EQ(read_file(dir.file("prog.lst")), expected);
  EXPECT_EQ(read_file(dir.file("prog.d")), deps);

  // srcmix's own earlier listings: of an object, and the whole one of an empty archive.
  for (const char* earlier :
       {"\nprog.o:     file format elf64-x86-64\n\n", "In archive prog.o:\n\n"}) {
    SCOPED_TRACE(earlier);
    write_file(dir.file("prog.d"), earlier);
    EXPECT_EQ(run().status, 0);
    EXPECT_EQ(read_file(dir.file("prog.d")), expected);
  }
}

// A directory that takes no new files: immutable for root, read-only for anyone else.
struct Tclosed_dir {
  std::string path;
  bool closed = false;
  explicit Tclosed_dir(const std::string& where) : path(where) { set(true); }
  ~Tclosed_dir() { set(false); }
  Tclosed_dir(const Tclosed_dir&) = delete;
  Tclosed_dir& operator=(const Tclosed_dir&) = delete;
  void set(bool on) {
    if (::geteuid() != 0) {
      closed = ::chmod(path.c_str(), on ? 0555 : 0755) == 0;
      return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    closed = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
             (flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL,
              ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
    if (fd >= 0) ::close(fd);
  }
};

// There the new output is made in TMPDIR and copied over the old one once complete: the same
// file gets the whole listing, and a run ended while it writes the new one leaves it as it was.
TEST_F(OutputFile, ADirectoryThatTakesNoNewFiles) {
  const std::string out = dir.file("out");
  std::filesystem::create_directories(out);
  write_file(out + "/prog.o", "object");
  write_file(out + "/s.c", source);
  write_file(out + "/prog.d", old_listing + std::string(100000, 'o'));  // longer than the new
  struct stat before {};
  ASSERT_EQ(::stat((out + "/prog.d").c_str(), &before), 0);
  Tclosed_dir closed(out);
  if (!closed.closed) GTEST_SKIP() << "this file system cannot close a directory";
  Tspawned whole(srcmix_argv({"prog.o"}), out, srcmix_env(dir));
  const Tchild c = whole.wait(20);
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(read_file(out + "/prog.d"), expected);
  struct stat after {};
  ASSERT_EQ(::stat((out + "/prog.d").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);

  // Signalled while it writes the new output, a long one here, into TMPDIR.
  std::string lines, listing;
  for (int i = 1; i <= 40; ++i) lines += "source line " + std::to_string(i) + "\n";
  for (int i = 0; i < 150000; ++i) listing += "s.c:" + std::to_string(i % 40 + 1) + "\n";
  write_file(out + "/s.c", lines);
  write_file(dir.file("bin/part"), listing);
  install_objdump_script(dir, "cat \"$d/part\"; : > \"$d/ended\"\n");
  write_file(out + "/prog.d", old_listing);
  Tspawned stopped(srcmix_argv({"prog.o"}), out, srcmix_env(dir));
  bool writing = false;
  for (int i = 0; i < 5000 && !writing; ++i) {
    ::usleep(1000);
    if (!file_exists(dir.file("bin/ended"))) continue;
    for (const std::string& name : leftovers(dir.file("tmp"))) {
      const uintmax_t size = std::filesystem::file_size(dir.file("tmp/" + name));
      writing = writing || (size > 0 && size != listing.size());
    }
    writing = writing || read_file(out + "/prog.d") != old_listing;
  }
  EXPECT_TRUE(writing);
  ::kill(stopped.pid, SIGTERM);
  const Tchild s = stopped.wait(20);
  EXPECT_FALSE(s.exited);
  EXPECT_EQ(s.status, SIGTERM);
  EXPECT_EQ(read_file(out + "/prog.d"), old_listing);
}

// An 8 MB ext2 image mounted through a loop device while alive: a file system that cannot
// reserve room (fallocate answers EOPNOTSUPP). Only root can mount it.
struct Text2_disk {
  std::string path;
  bool mounted = false;
  explicit Text2_disk(const Tdir& dir) : path(dir.file("disk")) {
    if (::geteuid() != 0 || !on_path("mkfs.ext2") || !on_path("mount")) return;
    const std::string image = dir.file("disk.img");
    std::filesystem::create_directories(path);
    std::filesystem::resize_file((write_file(image, ""), image), 8 << 20);
    mounted = run_program({"mkfs.ext2", "-q", "-F", image}, dir.path, {}).status == 0 &&
              run_program({"mount", "-o", "loop", image, path}, dir.path, {}).status == 0;
  }
  ~Text2_disk() {
    if (mounted) run_program({"umount", path}, "/", {});
  }
  Text2_disk(const Text2_disk&) = delete;
  Text2_disk& operator=(const Text2_disk&) = delete;
  // Writes a file there until the disk is full.
  void fill() const {
    const int fd = ::open((path + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string chunk(4096, 'f');
    while (fd >= 0 && ::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
  }
};

// Copied over an output on a file system without fallocate, a longer listing is complete, and
// one that finds the disk full leaves the old output byte for byte and nothing else behind.
TEST_F(OutputFile, ACopyWhereRoomCannotBeReservedKeepsTheOldOutput) {
  Text2_disk disk(dir);
  if (!disk.mounted) GTEST_SKIP() << "no ext2 image can be mounted here";
  const std::string out = disk.path + "/out";
  std::filesystem::create_directories(out);
  write_file(out + "/prog.o", "object");
  std::string old, listing;
  for (int i = 0; old.size() < 300000; ++i) old += "old line " + std::to_string(i) + "\n";
  for (int i = 0; listing.size() < 600000; ++i) listing += "listed " + std::to_string(i) + "\n";
  write_file(out + "/prog.d", old);
  write_file(dir.file("bin/part"), listing);
  install_objdump_script(dir, "cat \"$d/part\"\n");
  {
    const int fd = ::open((out + "/prog.d").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_NE(::fallocate(fd, 0, 0, 1 << 20), 0);
    EXPECT_EQ(errno, EOPNOTSUPP);
    ::close(fd);
  }
  Tclosed_dir closed(out);
  if (!closed.closed) GTEST_SKIP() << "this file system cannot close a directory";

  const Tchild room = run_srcmix_in(dir, {out + "/prog.o"});
  EXPECT_EQ(room.status, 0) << room.err;
  const std::string copied = read_file(out + "/prog.d");
  EXPECT_TRUE(copied == listing + "\n")
      << copied.size() << " bytes for a listing of " << listing.size();

  write_file(out + "/prog.d", old);
  disk.fill();
  const Tchild full = run_srcmix_in(dir, {out + "/prog.o"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "error: write output file\nsrcmix: cannot write '" + out +
                          "/prog.d': No space left on device\n");
  EXPECT_TRUE(read_file(out + "/prog.d") == old) << "the old output was changed";
  EXPECT_TRUE(leftovers(out).empty());
}

}  // namespace
