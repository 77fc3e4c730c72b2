// Running programs on pipes and replacing files, against real children and a
// real directory.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/temp_dir.h"
#include "lumofw/host_util.h"

namespace {

struct CommandCase {
  const char* name;
  std::vector<std::string> argv;  // argv[0] is also the path
  std::string in;
  int outCap;
  int errCap;
  unsigned timeoutSecs;
  int result;
  int outLen;
  std::string outHead;  // the text starts with this
  int errLen;
  double maxSeconds;
};

TEST(FwRunCommand, ChildrenOnPipes) {
  const std::vector<CommandCase> cases = {
      {"ten bytes", {"/bin/printf", "0123456789"}, "", 64, 16, 0, 1, 10, "0123456789", 0, 10},
      {"stdin fed", {"/bin/cat"}, "abc", 64, 16, 0, 1, 3, "abc", 0, 10},
      // 200 kB of stderr before any output: the pipe fills long before
      // stdout is written, so reading stdout first would never end.
      {"stderr first",
       {"/bin/sh", "-c", "head -c 200000 /dev/zero >&2; printf hello"}, "", 64, 100, 0, 1, 5, "hello", 100,
       20},
      {"at the limit", {"/bin/sh", "-c", "head -c 32767 /dev/zero | tr '\\0' a"}, "", 32767, 0, 0, 1, 32767,
       std::string(32766, 'a'), 0, 20},
      {"one under the limit", {"/bin/sh", "-c", "head -c 32766 /dev/zero | tr '\\0' a"}, "", 32767, 0, 0, 1, 32766,
       std::string(32766, 'a'), 0, 20},
      {"past the limit", {"/bin/sh", "-c", "head -c 100000 /dev/zero | tr '\\0' a"}, "", 32767, 0, 0, 1, 32767,
       std::string(32766, 'a'), 0, 20},
      // Silent and deaf to SIGTERM, pipes held open or closed: killed after
      // two idle limits instead of 30 s.
      {"ignores SIGTERM", {"/bin/sh", "-c", "trap '' TERM; exec sleep 30"}, "", 64, 16, 1, 1, 0, "", 0, 10},
      {"ignores SIGTERM, pipes closed",
       {"/bin/sh", "-c", "trap '' TERM; exec sleep 30 >/dev/null 2>&1"}, "", 64, 16, 1, 1, 0, "", 0, 10},
      {"missing program", {"/nonexistent/lumofw-tool"}, "", 64, 16, 0, 0, 64, "", 16, 10},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char*> argv;
    for (const std::string& a : c.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char> out(c.outCap, 'x');
    std::vector<char> err(c.errCap + 1, 'x');
    int outLen = c.outCap;
    int errLen = c.errCap;
    const auto start = std::chrono::steady_clock::now();
    const int rc = RunCommandWithTimeout(argv[0], argv.data(), out.data(), &outLen, c.errCap ? err.data() : nullptr,
                                         &errLen, c.in.empty() ? nullptr : c.in.data(), c.in.size(), c.timeoutSecs);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rc, c.result);
    EXPECT_EQ(outLen, c.outLen);
    EXPECT_LT(took.count(), c.maxSeconds);
    if (rc != 1) continue;
    EXPECT_EQ(std::string(out.data()), c.outHead);
    if (c.errCap) {
      EXPECT_EQ(errLen, c.errLen);
      EXPECT_EQ(std::string(err.data(), c.errLen), std::string(c.errLen, '\0'));
    }
    EXPECT_EQ(err[c.errCap], 'x');  // nothing written past the error buffer
  }
}

std::string Slurp(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

UtilStatus_t WriteText(void* ctx, void* stream) {
  const std::string& text = *static_cast<const std::string*>(ctx);
  return fwrite(text.data(), 1, text.size(), static_cast<FILE*>(stream)) == text.size() ? 1 : 0;
}

UtilStatus_t FailAfterWriting(void* ctx, void* stream) {
  WriteText(ctx, stream);
  return 0;
}

// A link planted at ".tmp" is replaced, never written through; the old
// content lands in ".old" and the file keeps its mode.
TEST(FwReplaceFile, NeverFollowsPlantedTemporaryLink) {
  ozn::testing::TempDir dir("lumofw-replace");
  const std::string path = dir.Write("fw.conf", "old rules\n");
  const std::string victim = dir.Write("victim", "precious\n");
  ASSERT_EQ(chmod(path.c_str(), 0644), 0);
  ASSERT_EQ(symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  std::string text = "new rules\n";
  EXPECT_EQ(FwReplaceFile(path.c_str(), &text, WriteText), 1);
  EXPECT_EQ(Slurp(path), text);
  EXPECT_EQ(Slurp(path + ".old"), "old rules\n");
  EXPECT_EQ(Slurp(victim), "precious\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(lstat((path + ".old").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // A second replacement over the leftovers of the first still works.
  text = "newer rules\n";
  EXPECT_EQ(FwReplaceFile(path.c_str(), &text, WriteText), 1);
  EXPECT_EQ(Slurp(path), text);
  EXPECT_EQ(Slurp(path + ".old"), "new rules\n");
}

TEST(FwReplaceFile, MissingFileAndFailingWriter) {
  ozn::testing::TempDir dir("lumofw-replace");
  std::string text = "rules\n";
  const std::string fresh = dir.file("fresh.conf");
  EXPECT_EQ(FwReplaceFile(fresh.c_str(), &text, WriteText), 1);
  EXPECT_EQ(Slurp(fresh), text);
  EXPECT_NE(access((fresh + ".old").c_str(), F_OK), 0);

  const std::string kept = dir.Write("kept.conf", "kept\n");
  EXPECT_EQ(FwReplaceFile(kept.c_str(), &text, FailAfterWriting), 0);
  EXPECT_EQ(Slurp(kept), "kept\n");
}

}  // namespace
