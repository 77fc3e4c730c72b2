// The device skeleton: one device per module copy, routed to the handler,
// refused twice, gone after clean-up.
#include <cerrno>

#include "hxkuser/hxku.h"
#include "ozn_chardev_skeleton.h"
#include "platform/hxktest/host_fixture.h"

namespace {

// Registers character devices through the skeleton and drives them from the user side with
// hxku_open, hxku_ioctl and hxku_close. One device routes to Echo, which handles its command
// itself; the other routes to TableIoctl, which lets CharDevSkeleton_Run pick Sum or Refuse from
// kTable. A table handler receives only the record, so the user address and the record last seen
// travel through globals. The fixture cleans up after each test, which frees the slot for the next
// device.
constexpr uint32_t kEcho = 7;

HXK_ReturnStatus Echo(hxk_CharDevFile*, uint32_t cmd, uint64_t arg, int32_t* result) {
  if (cmd != kEcho) return HXK_NOT_SUPPORTED;
  uint32_t v = 0;
  if (HXK_ReturnStatus st = hxk_CopyFromUser(&v, arg, 4); st != HXK_OK) return st;
  v += 1;
  *result = 0;
  return hxk_CopyToUser(arg, &v, 4);
}

// A table device: the record in, the command's handler, the record out.
struct Pair {
  uint32_t a, b;
};
Pair gSeen{};
// Set by TableIoctl before the table runs; Sum needs it to write its answer back over the caller's
// record.
uint64_t gUserArg = 0;
HXK_ReturnStatus Sum(const Pair& p) {
  gSeen = p;
  // For {40, 2} this is {42, 0}, so the caller finds the sum in its own p.a.
  const Pair out{p.a + p.b, 0};
  return hxk_CopyToUser(gUserArg, &out, sizeof out);
}
HXK_ReturnStatus Refuse(const Pair&) { return HXK_NO_PERMISSION; }
constexpr CharDevSkeletonCommand<Pair> kTable[] = {{10, Sum}, {11, Refuse}};

HXK_ReturnStatus TableIoctl(hxk_CharDevFile*, uint32_t cmd, uint64_t arg, int32_t* result) {
  *result = 0;
  gUserArg = arg;
  return CharDevSkeleton_Run(kTable, cmd, arg);
}

class SkeletonTest : public hxk::testing::HostFixture {
 protected:
  void TearDown() override {
    // Runs also after a test that has already cleaned up, so it relies on a second clean-up being
    // harmless.
    CharDevSkeleton_Cleanup();
    HostFixture::TearDown();
  }
};

TEST_F(SkeletonTest, RegistersRoutesAndUnregisters) {
  ASSERT_EQ(CharDevSkeleton_Init(1, "skel-test", Echo), HXK_OK);
  // A second device through the same copy is refused and the first stays.
  EXPECT_EQ(CharDevSkeleton_Init(1, "skel-other", Echo), HXK_EXISTS);
  EXPECT_LT(hxku_open("/dev/skel-other", 0), 0);

  int fd = hxku_open("/dev/skel-test", 0);
  ASSERT_GE(fd, 0) << errno;
  uint32_t v = 41;
  EXPECT_EQ(hxku_ioctl(fd, kEcho, &v), 0);
  EXPECT_EQ(v, 42u);
  // Command 8 is refused before Echo reads user memory; the ioctl itself only turns negative, and
  // the handler's status comes from hxku_last_status.
  EXPECT_LT(hxku_ioctl(fd, kEcho + 1, &v), 0);
  EXPECT_EQ(hxku_last_status(), HXK_NOT_SUPPORTED);
  EXPECT_EQ(hxku_close(fd), 0);

  CharDevSkeleton_Cleanup();
  errno = 0;
  EXPECT_LT(hxku_open("/dev/skel-test", 0), 0);
  EXPECT_EQ(errno, ENOENT);
  CharDevSkeleton_Cleanup();  // twice is harmless
  // Free again: a new device may be registered.
  EXPECT_EQ(CharDevSkeleton_Init(1, "skel-test", Echo), HXK_OK);
}

TEST_F(SkeletonTest, RegistrationFailureIsLoggedAndLeavesTheSlotFree) {
  hxk_CharDevOps ops{};
  hxk_CharDev taken = nullptr;
  // The name is taken without the skeleton, so the skeleton's slot is still free and the
  // HXK_EXISTS below comes from the registration itself.
  ASSERT_EQ(hxk_CharDevRegister(1, "skel-taken", &ops, nullptr, 0, &taken), HXK_OK);
  EXPECT_EQ(CharDevSkeleton_Init(1, "skel-taken", Echo), HXK_EXISTS);
  EXPECT_EQ(LogCount("Failed to create char device skel-taken"), 1u);
  EXPECT_EQ(hxk_CharDevUnregister(taken), HXK_OK);
  EXPECT_EQ(CharDevSkeleton_Init(1, "skel-taken", Echo), HXK_OK);
}

TEST_F(SkeletonTest, ATableRunsTheHandlerOfTheCommandWithTheRecordCopiedIn) {
  ASSERT_EQ(CharDevSkeleton_Init(1, "skel-table", TableIoctl), HXK_OK);
  int fd = hxku_open("/dev/skel-table", 0);
  ASSERT_GE(fd, 0) << errno;
  Pair p{40, 2};
  EXPECT_EQ(hxku_ioctl(fd, 10, &p), 0);
  EXPECT_EQ(gSeen.a, 40u);
  EXPECT_EQ(gSeen.b, 2u);
  EXPECT_EQ(p.a, 42u);
  // Command 11 has a row, and Refuse's own status must come back unchanged; 12 and 0 match no row.
  struct Case {
    uint32_t cmd;
    HXK_ReturnStatus st;
  } cases[] = {{11, HXK_NO_PERMISSION}, {12, HXK_NOT_SUPPORTED}, {0, HXK_NOT_SUPPORTED}};
  for (const Case& c : cases) {
    EXPECT_LT(hxku_ioctl(fd, c.cmd, &p), 0) << c.cmd;
    EXPECT_EQ(hxku_last_status(), c.st) << c.cmd;
  }
  EXPECT_EQ(hxku_close(fd), 0);
}

}  // namespace
