// Attributes in the older saved format: records of a state id and groups,
// attached to the states of this host; requests that run past their size
// or carry a group no version wrote are refused whole.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <string>

#include "engine_fixture.h"
#include "lumo_pf/pf_attr.h"
#include "lumo_pf/pf_ioctl.h"

namespace lumo::testing {
namespace {

void Append(Bytes& b, const void* p, size_t n) {
  auto* c = static_cast<const uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}

class AttrOldTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(Load({MakeRule({.id = 1, .action = PF_PASS, .proto = IPPROTO_TCP, .keep_state = 1})}), 0);
    ASSERT_EQ(Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = "10.0.0.2"}, Tcp{.sport = 40000}), PF_OUT).disposition,
              PF_DISP_PASS);
    state_ = kif()->state_list.first;
    ASSERT_NE(state_, nullptr);
  }

  // Golden request: a record for a state this host lacks, then one for
  // the state: application ids 1003321 (a pair) and 1003322, a group of
  // selector 7 passed over, and a SID.
  Bytes Request() {
    Bytes r(52, 0);
    r[36] = 2;
    const uint8_t unknown[] = {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0,  0, 0, 0, 0,  1, 0,
                               0, 0, 1, 0,  0, 0, 0, 0, 0, 0, 0x41, 0x4F, 0x0F, 0, 0, 0, 0, 0};
    Append(r, unknown, sizeof unknown);
    Append(r, &state_->id, 8);
    const uint8_t head[] = {9, 9, 9, 9, 3, 0};
    Append(r, head, sizeof head);
    // kind 0, selector 0, two 14-byte elements
    const uint8_t apps[] = {0, 0, 2, 0,
                            0, 0, 0, 0, 0, 0, 0x39, 0x4F, 0x0F, 0, 0, 0, 0, 0,
                            0, 0, 0, 0, 0, 0, 0x3A, 0x4F, 0x0F, 0, 0, 0, 0, 0};
    Append(r, apps, sizeof apps);
    // kind 2, selector 7: one element of 3 bytes, passed over
    const uint8_t skipped[] = {2, 7, 1, 0, 3, 0, 0xAA, 0xBB, 0xCC};
    Append(r, skipped, sizeof skipped);
    // kind 5, selector 11: a SID element of 26 bytes (zero-padded to 72)
    const uint8_t sid[] = {5, 11, 1, 0, 26, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 5,
                           21, 0, 0, 0, 0xE9, 3, 0, 0, 0, 0, 0, 0, 0, 0};
    Append(r, sid, sizeof sid);
    return r;
  }
  int Import(Bytes r) { return pfioctl_buf(kif(), DIOCIMPORTTLVATTRSOLD, r.data(), r.size(), 2); }
  uint32_t Values() {
    auto* ac = static_cast<pfa_attrconn*>(state_->attrconn);
    return ac ? pfa_get_attrcount(ac) : 0;
  }

  pf_state* state_ = nullptr;
};

TEST_F(AttrOldTest, RecordsReachTheirStates) {
  state_->creatorid = 0;  // the older format names states by id alone
  ASSERT_EQ(Import(Request()), 0);
  ASSERT_NE(state_->attrconn, nullptr);
  auto* ac = static_cast<pfa_attrconn*>(state_->attrconn);
  Bytes app = NumberValue(PFA_KEY_APP_ID, PFA_VALUE_ENC, 321);
  Bytes tls = NumberValue(PFA_KEY_TLS_VERSION, PFA_VALUE_ENC, 771);
  for (Bytes* v : {&app, &tls}) {
    (*v)[8] = (*v)[9] = 0xFF;
    EXPECT_NE(pfa_ctx_find_value(ac->global, v->data()), nullptr) << pfa_value_key(v->data());
  }
  // The connection's insertion refuses an id without a name (1003322).
  EXPECT_EQ(Values(), 3u) << "two application values and the SID";
  EXPECT_EQ(kif()->attr_hash->count, 1u) << "the unknown state's record is dropped";
}

TEST_F(AttrOldTest, BadRequestsChangeNothing) {
  state_->creatorid = 0;
  const Bytes good = Request();
  struct Case {
    const char* what;
    std::function<void(Bytes&)> mutate;
    int rc;
  };
  const Case cases[] = {
      {"head cut", [](Bytes& b) { b.resize(40); }, EINVAL},
      {"last element cut", [](Bytes& b) { b.pop_back(); }, EINVAL},
      {"a record more than there is", [](Bytes& b) { b[36] = 3; }, EINVAL},
      {"element length past the end", [](Bytes& b) { b[b.size() - 28] = 0xFF; }, EINVAL},
      {"a group of kind 4", [](Bytes& b) { b[52 + 32 + 14] = 4; }, ENOSPC},
      {"a group of kind 6", [](Bytes& b) { b[52 + 14] = 6; }, ENOSPC},
  };
  for (const Case& c : cases) {
    Bytes r = good;
    c.mutate(r);
    EXPECT_EQ(Import(r), c.rc) << c.what;
    EXPECT_EQ(state_->attrconn, nullptr) << c.what;
    EXPECT_EQ(kif()->attr_hash->count, 0u) << c.what;
  }
  EXPECT_EQ(Import(good), 0);
  EXPECT_EQ(Values(), 3u);
}

}  // namespace
}  // namespace lumo::testing
