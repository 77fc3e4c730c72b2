/*
 * Checks that a read-copy-update barrier waits for sections already open and not for later ones,
 * and that blocking calls inside a section panic. Readers and the barrier run in worlds of their
 * own and report through atomic flags, which the test thread reads to know how far each has come.
 * The fixture gives each test a fresh domain within the host's scope.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "hxk/hxk.h"
#include "platform/hxktest/host_fixture.h"

namespace hxk {
namespace {

class RcuTest : public testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    scope_ = std::make_unique<Host::Scope>(host());
    hxk_RCUDomainCreateProps props{};
    hxk_NameInitialize(&props.name, "ozn");
    ASSERT_EQ(hxk_RCUDomainCreate(&props, &domain_), HXK_OK);
  }
  void TearDown() override {
    // The domain goes while the scope is still held, and a test must have ended its readers by
    // then.
    EXPECT_EQ(hxk_RCUDomainDestroy(domain_), HXK_OK);
    scope_.reset();
    HostFixture::TearDown();
  }
  hxk_RCUDomain domain_ = nullptr;
  std::unique_ptr<Host::Scope> scope_;
};

// A reader world that stays inside a section until told to leave.
struct Reader {
  hxk_RCUDomain domain;
  std::atomic<bool> inside{false};
  std::atomic<bool> leave{false};
  hxk_WorldID world = 0;
  static void Run(void* data) {
    auto* r = static_cast<Reader*>(data);
    hxk_RCUCookie cookie;
    hxk_RCUDomainEnter(r->domain, &cookie);
    hxk_RCUDomainAssertIsReader(r->domain);
    // Set once the section is entered, so when Start returns the reader is certain to count as
    // present.
    r->inside = true;
    while (!r->leave) std::this_thread::yield();  // no waits inside a section
    hxk_RCUDomainExit(r->domain, cookie);
  }
  void Start() {
    hxk_WorldCreateProps props{};
    hxk_NameInitialize(&props.name, "rcu-reader");
    props.startFunc = Run;
    props.data = this;
    ASSERT_EQ(hxk_WorldCreate(&props, &world), HXK_OK);
    while (!inside) std::this_thread::yield();
  }
  void Stop() {
    leave = true;
    EXPECT_EQ(hxk_WorldWaitForDeath(world), HXK_OK);
  }
};

// Runs the barrier in another world, so the test thread can watch done while it blocks. The world
// writes through a pointer to this object, which therefore has to outlive it; the test waits for
// the world's death before leaving.
struct Barrier {
  hxk_RCUDomain domain;
  std::atomic<bool> done{false};
  hxk_WorldID world = 0;
  static void Run(void* data) {
    auto* b = static_cast<Barrier*>(data);
    EXPECT_EQ(hxk_RCUDomainBarrier(b->domain), HXK_OK);
    b->done = true;
  }
  void Start() {
    hxk_WorldCreateProps props{};
    hxk_NameInitialize(&props.name, "rcu-barrier");
    props.startFunc = Run;
    props.data = this;
    ASSERT_EQ(hxk_WorldCreate(&props, &world), HXK_OK);
  }
};

TEST_F(RcuTest, BarrierWaitsForOlderReaderInAnotherWorldOnly) {
  Reader old{domain_};
  old.Start();
  Barrier barrier{domain_};
  barrier.Start();
  // A reader that enters after the barrier began does not hold it up (not
  // waits: time for the barrier to start waiting, then for it to end if it
  // wrongly did not wait for the old reader).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Reader young{domain_};
  young.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Still false with both readers inside; after old leaves, the barrier has to end although young
  // stays in its section until the last line.
  EXPECT_FALSE(barrier.done);
  old.Stop();
  EXPECT_EQ(hxk_WorldWaitForDeath(barrier.world), HXK_OK);
  EXPECT_TRUE(barrier.done);
  young.Stop();
}

TEST_F(RcuTest, BarrierWithoutReadersReturns) {
  EXPECT_EQ(hxk_RCUDomainBarrier(domain_), HXK_OK);
}

TEST_F(RcuTest, BarrierOrWaitInsideASectionPanics) {
  hxk_RCUCookie cookie;
  hxk_RCUDomainEnter(domain_, &cookie);
  // The refused barrier returns an error, while the sleep below returns HXK_OK and shows its
  // violation by the panic alone.
  EXPECT_NE(hxk_RCUDomainBarrier(domain_), HXK_OK);
  ExpectPanic("RCU barrier inside a read-copy-update section");
  EXPECT_EQ(hxk_WorldSleep(0), HXK_OK);
  ExpectPanic("WorldSleep inside a read-copy-update section");
  hxk_RCUDomainExit(domain_, cookie);
  hxk_RCUDomainAssertIsReader(domain_);
  ExpectPanic("not inside a section");
}

}  // namespace
}  // namespace hxk
