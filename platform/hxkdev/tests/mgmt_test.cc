// Management callbacks called in this process and over the interface's
// socket: parameters copied by their declared sizes both ways, signatures
// that must match, and an interface that goes while a user holds it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include <cstring>
#include <string>

#include "hxkuser/hxkmgmt.h"
#include "platform/hxkdev/local.h"
#include "platform/hxkdev/wire.h"

namespace hxk::dev::testing {
namespace {

struct In {
  uint32_t a;
  uint32_t b;
};
struct Out {
  uint32_t sum;
  uint64_t cookie;
  uint64_t instance;
};

HXK_ReturnStatus Add(uint64_t cookie, uint64_t instance, void* p1, void* p2) {
  const auto* in = static_cast<const In*>(p1);
  auto* out = static_cast<Out*>(p2);
  out->sum = in->a + in->b;
  out->cookie = cookie;
  out->instance = instance;
  return in->a == 0 ? HXK_ReturnStatus(HXK_BAD_PARAM) : HXK_ReturnStatus(HXK_OK);
}

// In and out in one buffer: every byte is bumped.
HXK_ReturnStatus Bump(uint64_t, uint64_t, void* p1, void*) {
  auto* b = static_cast<uint8_t*>(p1);
  for (int i = 0; i < 16; ++i) b[i]++;
  return HXK_OK;
}

hxk_MgmtCallbackInfo Cb(uint64_t id, hxk_MgmtCallbackFn fn, uint32_t n, uint32_t t0, uint32_t s0, uint32_t t1 = 0,
                        uint32_t s1 = 0) {
  hxk_MgmtCallbackInfo c{};
  c.location = HXK_MGMT_LOCATION_KERNEL;
  c.callback = fn;
  c.synchronous = 1;
  c.numParams = n;
  c.paramTypes[0] = t0;
  c.paramSizes[0] = s0;
  c.paramTypes[1] = t1;
  c.paramSizes[1] = s1;
  c.callbackId = id;
  return c;
}

hxk_MgmtApiSignature Sig(const char* name, hxk_MgmtCallbackInfo* table, uint32_t n, uint32_t version = 1) {
  hxk_MgmtApiSignature s{};
  s.version = version;
  std::snprintf(s.name, sizeof s.name, "%s", name);
  std::snprintf(s.vendor, sizeof s.vendor, "%s", "talvor");
  s.numCallbacks = n;
  s.callbacks = table;
  return s;
}

class MgmtTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    table_[0] = Cb(16, Add, 2, HXK_MGMT_PARAM_IN, sizeof(In), HXK_MGMT_PARAM_OUT, sizeof(Out));
    table_[1] = Cb(17, Bump, 1, HXK_MGMT_PARAM_INOUT, 16);
    sig_ = Sig("Test.mgmt", table_, 2);
    hxk_MgmtProps p{};
    p.sig = &sig_;
    p.cookie = 0xc0c0;
    ASSERT_EQ(hxk_MgmtInit(&p, &handle_), HXK_OK);
    // Over the socket: as a user in another process would.
    if (GetParam()) {
      saved_ = GetLocalMgmtOpener();
      SetLocalMgmtOpener(nullptr);
    }
  }
  void TearDown() override {
    if (handle_) {
      EXPECT_EQ(hxk_MgmtDestroy(handle_), HXK_OK);
    }
    if (GetParam()) SetLocalMgmtOpener(saved_);
  }
  hxk_MgmtCallbackInfo table_[2];
  hxk_MgmtApiSignature sig_;
  hxk_MgmtHandle handle_ = nullptr;
  LocalMgmtOpener saved_ = nullptr;
};

TEST_P(MgmtTest, ParametersTravelByTheirDeclaredSizes) {
  hxk_MgmtUserHandle u = nullptr;
  ASSERT_EQ(hxk_MgmtUserInit(&sig_, 0, &u), HXK_OK);
  In in{40, 2};
  Out out{};
  EXPECT_EQ(hxk_MgmtUserCallbackInvokeInt(u, 7, 16, 2, &in, &out), HXK_OK);
  EXPECT_EQ(out.sum, 42u);
  EXPECT_EQ(out.cookie, 0xc0c0u) << "the registering module's cookie";
  EXPECT_EQ(out.instance, 7u);
  in.a = 0;
  EXPECT_EQ(hxk_MgmtUserCallbackInvokeInt(u, 7, 16, 2, &in, &out), HXK_BAD_PARAM) << "the callback's status";
  EXPECT_EQ(out.sum, 2u) << "outputs come back with a failure too";

  uint8_t buf[16];
  for (int i = 0; i < 16; ++i) buf[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(hxk_MgmtUserCallbackInvokeInt(u, 0, 17, 1, buf, nullptr), HXK_OK);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[i], i + 1);

  EXPECT_EQ(hxk_MgmtUserCallbackInvokeInt(u, 0, 99, 1, buf, nullptr), HXK_NOT_FOUND);
  EXPECT_EQ(hxk_MgmtUserCallbackInvokeInt(u, 0, 16, 1, &in, nullptr), HXK_BAD_PARAM) << "parameter count";
  EXPECT_EQ(hxk_MgmtUserCallbackInvokeInt(u, 0, 16, 2, nullptr, &out), HXK_BAD_PARAM) << "no input";
  EXPECT_EQ(hxk_MgmtUserDestroy(u), HXK_OK);
}

TEST_P(MgmtTest, OnlyTheSameSignatureReachesTheInterface) {
  hxk_MgmtUserHandle u = nullptr;
  hxk_MgmtCallbackInfo other[2] = {table_[0], table_[1]};
  other[1].paramSizes[0] = 8;
  struct Row {
    const char* what;
    hxk_MgmtApiSignature sig;
    HXK_ReturnStatus want;
  } rows[] = {
      {"another size", Sig("Test.mgmt", other, 2), HXK_VERSION_MISMATCH_MAJOR},
      {"another version", Sig("Test.mgmt", table_, 2, 2), HXK_VERSION_MISMATCH_MAJOR},
      {"fewer callbacks", Sig("Test.mgmt", table_, 1), HXK_VERSION_MISMATCH_MAJOR},
      {"no such name", Sig("Test.none", table_, 2), HXK_NOT_FOUND},
      {"a path for a name", Sig("../mgmt", table_, 2), HXK_BAD_PARAM},
  };
  for (Row& r : rows) EXPECT_EQ(hxk_MgmtUserInit(&r.sig, 0, &u), r.want) << r.what;

  hxk_MgmtProps p{};
  p.sig = &sig_;
  hxk_MgmtHandle again = nullptr;
  EXPECT_EQ(hxk_MgmtInit(&p, &again), HXK_EXISTS);
}

TEST_P(MgmtTest, AnInterfaceThatGoesLeavesItsUsersAnError) {
  hxk_MgmtUserHandle u = nullptr;
  ASSERT_EQ(hxk_MgmtUserInit(&sig_, 0, &u), HXK_OK);
  std::string path = wire::Path("mgmt", "Test.mgmt");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the host's own user only";
  ASSERT_EQ(hxk_MgmtDestroy(handle_), HXK_OK);
  handle_ = nullptr;
  EXPECT_NE(::stat(path.c_str(), &st), 0) << "socket removed";
  In in{1, 2};
  Out out{};
  HXK_ReturnStatus s = hxk_MgmtUserCallbackInvokeInt(u, 0, 16, 2, &in, &out);
  EXPECT_EQ(s, GetParam() ? HXK_ReturnStatus(HXK_IS_DISCONNECTED) : HXK_ReturnStatus(HXK_NOT_FOUND));
  EXPECT_EQ(hxk_MgmtUserDestroy(u), HXK_OK);
}

INSTANTIATE_TEST_SUITE_P(Ways, MgmtTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Socket" : "InProcess"; });

TEST(MgmtSignatureTest, MalformedTablesAreRefused) {
  hxk_MgmtCallbackInfo good = Cb(1, Bump, 1, HXK_MGMT_PARAM_INOUT, 16);
  struct Row {
    const char* what;
    hxk_MgmtCallbackInfo cb;
  } rows[] = {
      {"no function", Cb(1, nullptr, 1, HXK_MGMT_PARAM_IN, 4)},
      {"three parameters", Cb(1, Bump, 3, HXK_MGMT_PARAM_IN, 4)},
      {"unknown direction", Cb(1, Bump, 1, 7, 4)},
      {"oversized parameter", Cb(1, Bump, 1, HXK_MGMT_PARAM_IN, HXK_MGMT_MAX_PARAM_SIZE + 1)},
  };
  for (Row& r : rows) {
    hxk_MgmtApiSignature s = Sig("Test.bad", &r.cb, 1);
    hxk_MgmtProps p{};
    p.sig = &s;
    hxk_MgmtHandle h = nullptr;
    EXPECT_EQ(hxk_MgmtInit(&p, &h), HXK_BAD_PARAM) << r.what;
  }
  hxk_MgmtApiSignature unnamed = Sig("", &good, 1);
  hxk_MgmtProps p{};
  p.sig = &unnamed;
  hxk_MgmtHandle h = nullptr;
  EXPECT_EQ(hxk_MgmtInit(&p, &h), HXK_BAD_PARAM);
}

}  // namespace
}  // namespace hxk::dev::testing
