// Message TLVs into engine TLVs: what is refused, with which result, and
// that an accepted value is the engine's own checked copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "hxk/status.h"
#include "lumo2pf/lumo2pf_tlv.h"
#include "lumo_mem.h"

namespace lumo::testing {
namespace {

using B = std::vector<uint8_t>;

// A message TLV whose value is `len` bytes of key `key` and type `type`;
// `stated` is the value's own length field (default: len).
B Tlv(uint16_t key, uint16_t type, uint32_t len, int64_t stated = -1, uint16_t kind = 0) {
  // At least ten value bytes are allocated, because the key, type and length written below take
  // eight whatever len says. The length in the header stays the one asked for, so a short value
  // can be described without writing past the buffer.
  B m(sizeof(LumoMsgTlv) + std::max<uint32_t>(len, 10), 0x5a);
  LumoMsgTlv h{7, kind, len};
  memcpy(m.data(), &h, sizeof h);
  uint8_t* v = m.data() + sizeof h;
  memcpy(v, &key, 2);
  memcpy(v + 2, &type, 2);
  // Passing 20 with a len of 18 gives a value that disagrees with its message header.
  uint32_t own = stated < 0 ? len : uint32_t(stated);
  memcpy(v + 4, &own, 4);
  return m;
}

B Uuid(uint16_t text_len, uint32_t len) {
  B m = Tlv(5, PFA_VALUE_UUID, len);
  // The text length occupies bytes 26 and 27, so it is written only when the value has 28 bytes.
  // With 27 the write would run one byte past the end.
  if (len >= 28) memcpy(m.data() + sizeof(LumoMsgTlv) + 26, &text_len, 2);
  return m;
}

class AttributeTlvTest : public EngineFixture {};

TEST_F(AttributeTlvTest, ValuesTable) {
  struct Case {
    const char* what;
    B msg;
    uint32_t rc;
    const char* log;
  } cases[] = {
      {"kind 1", Tlv(10, PFA_VALUE_UINT, 9, -1, 1), HXK_FAILURE, "LUMOConvertFWtlv2pf_tlv: invalid tlv type (1)"},
      {"short value", Tlv(10, PFA_VALUE_UINT, 9), HXK_BAD_PARAM,
       "LUMOConvertAttributeValue: attribute value has invalid length 9 "
       "(minimum length 10)"},
      {"unknown key", Tlv(0x1f, PFA_VALUE_UINT, 18), HXK_BAD_PARAM,
       "LUMOConvertAttributeValue: attribute key is invalid (keyID 31)"},
      {"type against key", Tlv(10, PFA_VALUE_INT, 18), HXK_FAILURE,
       "mismatch on key/value type (key type 1 != value type 0)"},
      {"own length", Tlv(10, PFA_VALUE_UINT, 18, 20), HXK_FAILURE,
       "LUMOConvertAttributeValue : mismatch on attribute length (value length "
       "20 != message length 18)"},
      {"uint of 17", Tlv(10, PFA_VALUE_UINT, 17), HXK_FAILURE,
       "LUMOValidateFWAttrValue : invalid length for uint attribute"},
      {"uint of 18", Tlv(10, PFA_VALUE_UINT, 18), HXK_OK, nullptr},
      {"int of 19", Tlv(4, PFA_VALUE_ENC, 19), HXK_FAILURE, "invalid length for int attribute"},
      {"uuid without text", Uuid(0, 28), HXK_OK, nullptr},
      {"uuid of 27", Uuid(0, 27), HXK_FAILURE, "invalid length for uuid attribute"},
      {"uuid text longer than the value", Uuid(5, 30), HXK_FAILURE, "invalid length for uuid attribute"},
      {"sid", Tlv(8, PFA_VALUE_SID, 82), HXK_OK, nullptr},
      {"sid of 81", Tlv(8, PFA_VALUE_SID, 81), HXK_FAILURE, "invalid length for sid attribute"},
      {"time based", Tlv(15, PFA_VALUE_INTERVAL, 30), HXK_OK, nullptr},
      {"time based of 31", Tlv(15, PFA_VALUE_INTERVAL, 31), HXK_FAILURE, "invalid length for time based attribute"},
  };
  // The cases are not const, since the converter may write into the message body.
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    LumoEngineTlv out;
    // The 0xee fill makes the null value expected after a refusal something the converter has to
    // store itself.
    memset(&out, 0xee, sizeof out);
    auto* msg = reinterpret_cast<LumoMsgTlv*>(c.msg.data());
    // Several cases share their lines: each adds one.
    std::string failed = "failed to convert attribute value " + std::to_string(int(c.rc));
    // Counts are taken before the call because the log keeps the lines of earlier cases; each
    // refused case is then checked by its increase of one.
    size_t lines = c.log ? LogCount(c.log) : 0, failures = LogCount(failed);
    EXPECT_EQ(LUMOConvertFWtlv2pf_tlv(kif(), msg, &out), c.rc);
    EXPECT_EQ(out.type, 7);
    EXPECT_EQ(out.len, msg->len);
    if (c.rc != HXK_OK) {
      EXPECT_EQ(out.value, nullptr);
      EXPECT_EQ(LogCount(c.log), lines + 1);
      // A wrong kind is refused before any attribute value is converted, so the line about a
      // failed conversion is expected for kind 0 alone.
      EXPECT_EQ(LogCount(failed), failures + (msg->kind == 0 ? 1 : 0));
      continue;
    }
    EXPECT_EQ(out.kind, kLumoEngineTlvAttrValue);
    ASSERT_NE(out.value, nullptr);
    // Compares with the message as it is after the call, so a change made in the body must be in
    // the copy too.
    EXPECT_EQ(0, memcmp(out.value, c.msg.data() + sizeof(LumoMsgTlv), msg->len));
    // An accepted value belongs to the caller, who returns it with LUMOFree.
    LUMOFree(out.value);
  }
}

TEST_F(AttributeTlvTest, UuidTextGetsItsNulInBodyAndCopy) {
  // The 28 fixed bytes and 5 of text make exactly 33, the longest text this value can hold. The
  // table's Uuid(5, 30) would need the same 33 and is refused.
  B m = Uuid(5, 33);
  // The text fills its five bytes without a NUL. The converter puts the NUL in the last of them,
  // so "abcde" becomes "abcd" in both the message and the copy.
  memcpy(m.data() + sizeof(LumoMsgTlv) + 28, "abcde", 5);
  LumoEngineTlv out{};
  ASSERT_EQ(LUMOConvertFWtlv2pf_tlv(kif(), reinterpret_cast<LumoMsgTlv*>(m.data()), &out), HXK_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(m.data() + sizeof(LumoMsgTlv) + 28), "abcd");
  EXPECT_STREQ(reinterpret_cast<const char*>(out.value + 28), "abcd");
  LUMOFree(out.value);

  EXPECT_EQ(LUMOConvertFWtlv2pf_tlv(kif(), nullptr, &out), HXK_FAILURE);
  EXPECT_EQ(LogCount("LUMOConvertFWtlv2pf_tlv: invalid argument"), 1u);
}

}  // namespace
}  // namespace lumo::testing
