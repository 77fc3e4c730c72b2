// Attribute sets written out and read back: the image's bytes, a round
// trip through a state that lost its connection, and images from outside
// that run past their length or are out of order, refused whole.
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "lumo_pf/pf_attr.h"
#include "lumo_pf/pf_ioctl.h"

namespace lumo::testing {
namespace {

void Put32(Bytes& b, size_t at, uint32_t v) { memcpy(b.data() + at, &v, 4); }
uint32_t Get32(const Bytes& b, size_t at) {
  uint32_t v;
  memcpy(&v, b.data() + at, 4);
  return v;
}

class AttrTlvTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    ASSERT_EQ(Load({MakeRule({.id = 1, .action = PF_PASS, .proto = IPPROTO_TCP, .keep_state = 1})}), 0);
    ASSERT_EQ(Send(TcpFrame(Ip{.src = "10.0.0.1", .dst = "10.0.0.2"}, Tcp{.sport = 40000}), PF_OUT).disposition,
              PF_DISP_PASS);
    state_ = kif()->state_list.first;
    ASSERT_NE(state_, nullptr);
    for (const Bytes& v : {number_, uuid_}) {
      ASSERT_EQ(SetStateAttr(kif(), TupleAttrRequest("10.0.0.1", 40000, "10.0.0.2", 80, v)), 0);
    }
    ASSERT_NE(state_->attrconn, nullptr);
  }

  int Export(Bytes& img, uint32_t capacity) {
    img.assign(capacity < 8 ? 8 : capacity, 0xEE);
    Put32(img, 0, 0);
    Put32(img, 4, capacity);
    return pfioctl(kif(), nullptr, DIOCEXPORTTLVATTRS, img.data(), 2, nullptr);
  }
  Bytes Image() {
    Bytes size;
    EXPECT_EQ(Export(size, 0), 0);
    Bytes img;
    EXPECT_EQ(Export(img, Get32(size, 4)), 0);
    EXPECT_EQ(Get32(img, 4), Get32(size, 4)) << "sizing counts what writing fills";
    return img;
  }
  int Import(Bytes img) { return pfioctl(kif(), nullptr, DIOCIMPORTTLVATTRS, img.data(), 2, nullptr); }
  // The state ends its connection as when it moved away, leaving the state.
  void Detach() {
    pfa_attrconn_state_gone(kif(), state_);
    pfa_purge_expired_attr_conn(kif(), 1);
    ASSERT_EQ(kif()->attr_hash->count, 0u);
  }

  pf_state* state_ = nullptr;
  Bytes number_ = NumberValue(10, PFA_VALUE_UINT, 42);
  Bytes uuid_ = UuidValue(PFA_KEY_FQDN, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, "db");
};

TEST_F(AttrTlvTest, ImageBytesAsDrawn) {
  Bytes img = Image();
  Bytes want = {1, 0, 0, 0, 0, 0, 0, 0, 6, 0, 0, 0, 0, 1, 0, 2, 8};
  want.resize(want.size() + 8);
  memcpy(want.data() + want.size() - 8, &state_->id, 8);
  want.insert(want.end(), {3, 4});
  want.resize(want.size() + 4);
  memcpy(want.data() + want.size() - 4, &state_->creatorid, 4);
  // Keys in key order, each value from its record's byte 10.
  want.insert(want.end(), {4, 2, PFA_KEY_FQDN, 0, 8, uint8_t(uuid_.size() - 10)});
  want.insert(want.end(), uuid_.begin() + 10, uuid_.end());
  want.insert(want.end(), {4, 2, 10, 0, 6, 8, 42, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1});
  Put32(want, 4, uint32_t(want.size()));
  Put32(want, 8, 8);
  EXPECT_EQ(img, want);

  // Too small by one byte: no space, and nothing claims to be written.
  Bytes small;
  EXPECT_EQ(Export(small, uint32_t(want.size() - 1)), ENOSPC);
}

TEST_F(AttrTlvTest, RoundTripRestoresTheConnectionByteForByte) {
  Bytes img = Image();
  Detach();
  ASSERT_EQ(state_->attrconn, nullptr);
  ASSERT_EQ(Import(img), 0);
  EXPECT_EQ(kif()->attr_hash->count, 1u);
  auto* ac = static_cast<pfa_attrconn*>(state_->attrconn);
  ASSERT_NE(ac, nullptr);
  EXPECT_EQ(pfa_get_attrcount(ac), 2u);
  EXPECT_EQ(Image(), img);

  // The connection is found by the state's packets as before.
  pf_addr src = Addr("10.0.0.1"), dst = Addr("10.0.0.2");
  pfa_attrconn_key key;
  pfa_attrconn_build_key(kif(), &src, pf_htons(40000), &dst, pf_htons(80), IPPROTO_TCP, PF_AF_INET, PF_OUT, &key);
  pfa_attrconn* found = pfa_attrconn_lookup(kif(), &key);
  EXPECT_EQ(found, ac);
  if (found) pfa_attrconn_ref_rel(found, PFA_REF_LOOKUP);
}

TEST_F(AttrTlvTest, ValuesThatDoNotFitTheirKeyAreSkipped) {
  Bytes img = Image();
  Detach();
  // The number's key becomes a SID key: its value is passed over.
  ASSERT_EQ(img[img.size() - 15], 10);
  img[img.size() - 15] = PFA_KEY_WIN_SID;
  ASSERT_EQ(Import(img), 0);
  ASSERT_NE(state_->attrconn, nullptr);
  EXPECT_EQ(pfa_get_attrcount(static_cast<pfa_attrconn*>(state_->attrconn)), 1u);
}

TEST_F(AttrTlvTest, BadImagesAreRefusedWhole) {
  const Bytes good = Image();
  Detach();
  const size_t n = good.size();
  struct Case {
    const char* what;
    std::function<void(Bytes&)> mutate;
    int rc;
  };
  const Case cases[] = {
      {"head shorter than itself", [](Bytes& b) { Put32(b, 4, 7); }, EINVAL},
      {"length cuts the end element", [&](Bytes& b) { Put32(b, 4, uint32_t(n - 1)); }, EINVAL},
      {"length cuts the set's count", [](Bytes& b) { Put32(b, 4, 10); }, EINVAL},
      {"more sets than bytes", [](Bytes& b) { Put32(b, 0, 2); }, EINVAL},
      {"more elements than bytes", [](Bytes& b) { Put32(b, 8, 9); }, EINVAL},
      {"long form past the end", [](Bytes& b) {
         // The state id's element becomes a long one of 4 GB.
         Bytes tail(b.begin() + 15, b.end());
         b.resize(15);
         b.insert(b.end(), {2, 0, 0xFF, 0xFF, 0xFF, 0xFF});
         b.insert(b.end(), tail.begin() + 2, tail.end());
         Put32(b, 4, uint32_t(b.size()));
       }, EINVAL},
      {"a set begun twice", [](Bytes& b) { b[25] = PFA_TLV_BEGIN; b[26] = 1; }, ENOSPC},
      {"a value outside any set", [](Bytes& b) { b[12] = PFA_TLV_CREATOR; }, ENOSPC},
      {"a set left open", [](Bytes& b) { Put32(b, 8, 7); }, ENOSPC},
  };
  for (const Case& c : cases) {
    Bytes img = good;
    c.mutate(img);
    EXPECT_EQ(Import(img), c.rc) << c.what;
    EXPECT_EQ(kif()->attr_hash->count, 0u) << c.what;
    EXPECT_EQ(state_->attrconn, nullptr) << c.what;
  }

  // Through the length check, an image longer than the caller's buffer.
  Bytes img = good;
  img.resize(48, 0);
  Put32(img, 4, uint32_t(n + 100));
  EXPECT_EQ(pfioctl_buf(kif(), DIOCIMPORTTLVATTRS, img.data(), img.size(), 2), EINVAL);

  // A set for a state this host does not have is dropped; the image is fine.
  img = good;
  img[17] ^= 0xFF;
  EXPECT_EQ(Import(img), 0);
  EXPECT_EQ(kif()->attr_hash->count, 0u);
  EXPECT_EQ(Import(good), 0);
  EXPECT_NE(state_->attrconn, nullptr);
}

}  // namespace
}  // namespace lumo::testing
