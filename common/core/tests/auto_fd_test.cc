/*
 * Checks that auto_fd closes its descriptor exactly when it should, by asking the kernel about
 * real pipe ends.
 */
#include "common/core/auto_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

namespace ozn {
namespace {

// F_GETFD changes nothing and fails on a closed descriptor, which makes it a harmless probe.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Closes nothing itself; each test must dispose of both ends.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fds), 0); }
  int fds[2];
};

TEST(AutoFd, CloseOnceThenNothing) {
  Pipe p;
  ::close(p.fds[1]);
  auto_fd fd(p.fds[0]);
  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(IsOpen(p.fds[0]));
  EXPECT_EQ(fd.get(), -1);
  EXPECT_EQ(fd.close(), 0);

  auto_fd none;
  EXPECT_EQ(none.close(), 0);
}

TEST(AutoFd, FailedCloseReportsErrnoAndReleases) {
  auto_fd bogus(1000000);  // never a valid descriptor here
  // The error number itself is returned, not -1, and the descriptor is dropped even so.
  EXPECT_EQ(bogus.close(), EBADF);
  EXPECT_EQ(bogus.get(), -1);
  EXPECT_EQ(bogus.close(), 0);
}

TEST(AutoFd, OwnershipFollowsScopeMoveAndRelease) {
  Pipe p;
  {
    auto_fd read_end(p.fds[0]);
    auto_fd moved(std::move(read_end));
    EXPECT_EQ(read_end.get(), -1);
    EXPECT_EQ(moved.get(), p.fds[0]);
  }
  EXPECT_FALSE(IsOpen(p.fds[0]));

  int kept;
  {
    auto_fd write_end(p.fds[1]);
    // After release the scope ends without closing, so the test closes the descriptor by hand.
    kept = write_end.release();
  }
  EXPECT_TRUE(IsOpen(kept));
  ::close(kept);
}

}  // namespace
}  // namespace ozn
