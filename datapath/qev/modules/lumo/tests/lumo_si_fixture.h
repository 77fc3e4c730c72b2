// A started module for the service-insertion tables and classifier, and
// the records the control plane sends them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lumo_init.h"
#include "lumo_si_internal.h"
#include "platform/hxktest/host_fixture.h"

namespace lumo::testing {

class LumoSiStartedTest : public hxk::testing::HostFixture {
 protected:
  void SetUp() override {
    HostFixture::SetUp();
    hxk::Host::Scope scope(host());
    LumoStartParams p;
    p.purgeWorld = false;
    p.device = false;
    ASSERT_EQ(LumoStart(p), HXK_OK);
  }
  void TearDown() override {
    {
      hxk::Host::Scope scope(host());
      LumoStop(false);
      EXPECT_TRUE(host().liveHeaps().empty()) << "every table entry freed";
    }
    HostFixture::TearDown();
  }
};

// The text as it stands, cut at 37 bytes (so maybe without its NUL).
inline void SetUuidText(char (&dst)[kSiUuidTextLen], const std::string& text) {
  memset(dst, 0, sizeof dst);
  memcpy(dst, text.data(), text.size() < sizeof dst ? text.size() : sizeof dst);
}

struct Mac {
  uint8_t b[6];
};
inline Mac M(uint8_t last) { return Mac{{0x02, 0x5e, 0, 0, 0, last}}; }

inline SIChainRequestPath Path(uint32_t spi, uint8_t si, uint16_t scid, Mac mac, uint8_t mode = 1) {
  SIChainRequestPath p{};
  p.spi = spi;
  p.si = si;
  p.scid = scid;
  memcpy(p.mac, mac.b, 6);
  p.valid = 1;
  p.proxyMode = mode;
  p.livenessSupport = 1;
  return p;
}

inline SIChainRequest Chain(const char* uuid, SIChainRequestPath fwd, SIChainRequestPath rev, uint8_t policy) {
  SIChainRequest r{};
  SetUuidText(r.uuid, uuid);
  r.fwd = fwd;
  r.rev = rev;
  r.failurePolicy = policy;
  return r;
}

inline SINshRequest Nsh(uint32_t spi, uint8_t si, Mac mac, uint8_t redirect, uint8_t mode = 1) {
  SINshRequest r{};
  r.spi = spi;
  r.si = si;
  memcpy(r.mac, mac.b, 6);
  r.valid = 1;
  r.proxyMode = mode;
  r.copyRedirect = redirect;
  return r;
}

constexpr const char* kUuidA = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
constexpr const char* kUuidB = "11111111-2222-3333-4444-555555555555";
constexpr const char* kUuidC = "ffffffff-0000-ffff-0000-ffffffffffff";

inline void Uuid(const char* text, uint8_t out[kSiUuidLen]) {
  char t[kSiUuidTextLen];
  SetUuidText(t, text);
  ASSERT_TRUE(LumoSiParseUuid(t, out)) << text;
}

inline SIChainLookupResult LookupChain(const char* text) {
  uint8_t u[kSiUuidLen];
  Uuid(text, u);
  SIChainLookupResult r{};
  LUMOSI_LookupChainTableByUUID(u, &r);
  return r;
}

}  // namespace lumo::testing
