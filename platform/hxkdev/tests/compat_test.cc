// The user-kernel library's command pipe against real children.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/testing/temp_dir.h"
#include "hxkuser/hxkcompat.h"

namespace {

std::string ReadAll(int fd) {
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
  return out;
}

TEST(CommandPipe, OutputStatusAndRefusals) {
  ozn::testing::TempDir root("exnode-compat");
  root.Write("bin/hosttool", "#!/bin/sh\necho \"tool $*\"\nexit 4\n");
  ::chmod(root.file("bin/hosttool").c_str(), 0755);
  // The program's own root is put back at the end.
  const char* saved = std::getenv("HXK_ROOT");
  const std::string savedRoot = saved != nullptr ? saved : "";
  ::setenv("HXK_ROOT", root.path().c_str(), 1);
  struct Case {
    const char* command;
    const char* mode;
    int opened;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {"echo  two   words", "r", 0, "two words\n", 0},
      // Words stay words: nothing is read as shell syntax.
      {"echo $HOME;false", "r", 0, "$HOME;false\n", 0},
      {"false\t", "r", 0, "", 1},
      {"hosttool a b", "r", 0, "tool a b\n", 4},  // the host root's bin/ first
      {"no-such-tool", "r", ENOENT, "", 0},
      {"echo x", "w", EINVAL, "", 0},
      {"   ", "r", EINVAL, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    HxkuserCompat_PipeHandle handle{-1, -1};
    const int opened = HxkuserCompat_POpen(c.command, c.mode, &handle);
    EXPECT_EQ(opened, c.opened);
    if (opened != 0) {
      EXPECT_EQ(handle.fd, -1);
      continue;
    }
    EXPECT_EQ(ReadAll(handle.fd), c.out);
    int status = -1;
    EXPECT_EQ(HxkuserCompat_PClose(&handle, &status), 0);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(handle.pid, -1);
  }
  if (saved != nullptr) {
    ::setenv("HXK_ROOT", savedRoot.c_str(), 1);
  } else {
    ::unsetenv("HXK_ROOT");
  }
}

// A child still writing when the reader closes ends on the broken pipe
// instead of blocking the close.
TEST(CommandPipe, CloseBeforeTheEndOfTheOutput) {
  HxkuserCompat_PipeHandle handle{-1, -1};
  ASSERT_EQ(HxkuserCompat_POpen("yes", "r", &handle), 0);
  char buffer[16];
  ASSERT_GT(read(handle.fd, buffer, sizeof buffer), 0);
  int status = -1;
  EXPECT_EQ(HxkuserCompat_PClose(&handle, &status), 0);
  EXPECT_EQ(status, 128 + SIGPIPE);
}

}  // namespace
