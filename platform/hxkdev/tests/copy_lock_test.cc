#include <gtest/gtest.h>

#include "hxk/chardev.h"
#include "hxk/hxk.h"
#include "platform/hxktest/host_fixture.h"

namespace hxk::dev::testing {
namespace {

// A user copy may wait for the client or fault on its memory: under a spin
// lock it is reported like any other sleep there.
class CopyUnderLockTest : public hxk::testing::HostFixture {};

TEST_F(CopyUnderLockTest, UserCopiesWhileHoldingASpinLockPanic) {
  Host::Scope scope(host());
  hxk_Name name;
  hxk_NameInitialize(&name, "copy-domain");
  hxk_LockDomainID domain;
  ASSERT_EQ(hxk_LockDomainCreate(1, nullptr, &name, &domain), HXK_OK);
  hxk_SpinlockCreateProps props{};
  props.moduleID = 1;
  hxk_NameInitialize(&props.name, "copy-lock");
  props.type = HXK_SPINLOCK;
  props.domain = domain;
  props.rank = 5;
  hxk_Spinlock lock = nullptr;
  ASSERT_EQ(hxk_SpinlockCreate(&props, &lock), HXK_OK);

  uint32_t word = 0;
  hxk_SpinlockLock(lock);
  hxk_CopyFromUser(&word, reinterpret_cast<uint64_t>(&word), sizeof word);
  ExpectPanic("hxk_CopyFromUser while holding \"copy-lock\"");
  hxk_CopyToUser(reinterpret_cast<uint64_t>(&word), &word, sizeof word);
  ExpectPanic("hxk_CopyToUser while holding \"copy-lock\"");
  hxk_SpinlockUnlock(lock);

  // Without the lock a copy is no fault (outside an operation it has no
  // client to copy from, and says so).
  EXPECT_EQ(hxk_CopyFromUser(&word, reinterpret_cast<uint64_t>(&word), sizeof word), HXK_BAD_PARAM);
  EXPECT_TRUE(host().takePanics().empty());
  hxk_SpinlockDestroy(lock);
  hxk_LockDomainDestroy(domain);
}

}  // namespace
}  // namespace hxk::dev::testing
