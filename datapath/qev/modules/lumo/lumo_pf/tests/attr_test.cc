// Attribute values (validity, text, order) and attribute contexts.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "engine_fixture.h"
#include "lumo_pf/pf_attr.h"

namespace lumo::testing {
namespace {

using Text = std::array<char, PFA_TEXT_MAX>;

// Returns whatever the printer leaves in the buffer, so a value that can't be printed comes back
// as its fallback text and can be compared like any other. The buffer starts uninitialised: the
// printer must terminate it in every case.
std::string TextOf(const Bytes& v) {
  Text t;
  pfa_value2str(v.data(), t.data(), t.size());
  return t.data();
}

// The engine's attribute heap and log need a host.
class AttrValuesTest : public EngineFixture {};

// Every named value of the rule library's vocabulary is valid and prints
// its own row's name: the generated tables and the engine's row rules
// agree with the data file row for row.
TEST_F(AttrValuesTest, EveryNamedValueOfTheDataFilePrintsItsName) {
  std::ifstream in(LUMO_L7_DATA_FILE);
  ASSERT_TRUE(in) << LUMO_L7_DATA_FILE;
  std::map<std::string, uint16_t> keys;
  size_t rows = 0;
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    // An empty last field is not pushed, because getline finds nothing after the final tab. A
    // value row without a name therefore has three fields and is not counted.
    for (std::string field; std::getline(ss, field, '\t');) f.push_back(field);
    // Key rows map a name to its id and must come before the value rows that use it, since the
    // lookup below throws on an unknown name.
    if (f.size() >= 3 && f[0] == "key") keys[f[2]] = uint16_t(std::stoi(f[1]));
    if (f.size() != 4 || f[0] != "value") continue;
    ++rows;
    // Base 0 reads the number as decimal or, with a 0x prefix, as hex; a leading zero would make
    // it octal. The signed 64-bit parse keeps -1 intact.
    Bytes v = NumberValue(keys.at(f[1]), PFA_VALUE_ENC, std::stoll(f[2], nullptr, 0));
    EXPECT_EQ(pfa_check_value(kif(), v.data()), 0) << line;
    EXPECT_EQ(TextOf(v), f[3]) << line;
  }
  // The sum, 2243, catches a file that was cut short or barely parsed, which the loop alone would
  // pass. Its terms fit the edges probed in the next test: ids -1 to 1975 make 1977, and ciphers 0
  // to 0xB9 plus 0xC001 to 0xC03B make 186 + 59 = 245.
  EXPECT_EQ(rows, 1977u + 6 + 245 + 3 + 8 + 4);
  // The reverse direction: each key name the engine holds must be in the file under the same id.
  for (uint16_t id = 0; id < PFA_KEY_COUNT; ++id) {
    EXPECT_EQ(keys.at(pfa_keyid2str_array[id]), id);
  }
}

TEST_F(AttrValuesTest, CheckAndTextOfEachKind) {
  std::array<uint8_t, 16> uuid{};
  // Byte i becomes 0x11 * i, so byte 1 is 0x11 and byte 15 is 0xff. Each byte is distinct, and a
  // swapped one shows in the printed text.
  for (int i = 0; i < 16; ++i) uuid[i] = uint8_t(0x10 * (i % 16) + i);
  std::array<uint8_t, 72> bare{}, rev2{}, subs{};
  // The SID starts at byte 4 with its revision; byte 11 is the last of its big-endian authority
  // bytes, hence S-1-5.
  bare[4] = 1, bare[11] = 5;
  rev2 = bare, rev2[4] = 2;
  // Byte 5 counts the sub-authorities, which follow as little-endian 32-bit words at bytes 12 and
  // 16: 21 and 7.
  subs = bare, subs[5] = 2, subs[12] = 21, subs[16] = 7;
  Bytes interval = NumberValue(PFA_KEY_TB_INTRV, PFA_VALUE_INTERVAL, 1);
  // The buffer and the length stored at byte 4 must change together, or the record would
  // contradict its own size.
  interval.resize(30);
  uint32_t len30 = 30;
  memcpy(interval.data() + 4, &len30, 4);
  Bytes kind6 = NumberValue(10, 6, 1), key17 = NumberValue(17, PFA_VALUE_UINT, 1);
  // Validity and text are expected separately because neither implies the other: a revision 2 SID
  // passes the check but has no text, while key 17 fails it and still prints 1.
  struct Case {
    const char* what;
    Bytes value;
    int check;
    std::string text;
  } cases[] = {
      {"app id -1", NumberValue(0, PFA_VALUE_ENC, -1), 0, "APP_INVALID"},
      {"app id past the last", NumberValue(0, PFA_VALUE_ENC, 1976), EINVAL, "INVALID ATTR"},
      {"app id below the first", NumberValue(0, PFA_VALUE_ENC, -2), EINVAL, "INVALID ATTR"},
      {"last low cipher", NumberValue(2, PFA_VALUE_ENC, 0xB9), 0, "TLS_RSA_PSK_WITH_NULL_SHA384"},
      {"gap cipher", NumberValue(2, PFA_VALUE_ENC, 0xBA), EINVAL, "INVALID ATTR"},
      {"first high cipher", NumberValue(2, PFA_VALUE_ENC, 0xC001), 0, "TLS_ECDH_ECDSA_WITH_NULL_SHA"},
      {"past the high ciphers", NumberValue(2, PFA_VALUE_ENC, 0xC03C), EINVAL, "INVALID ATTR"},
      {"tls 766", NumberValue(1, PFA_VALUE_ENC, 766), EINVAL, "INVALID ATTR"},
      {"tls 773", NumberValue(1, PFA_VALUE_ENC, 773), EINVAL, "INVALID ATTR"},
      {"ssl v3", NumberValue(1, PFA_VALUE_ENC, 768), 0, "SSL_V3"},
      {"http method past the table", NumberValue(4, PFA_VALUE_ENC, 8), EINVAL, "INVALID ATTR"},
      {"encoded integer of a key without names", NumberValue(5, PFA_VALUE_ENC, 1), EINVAL, "INVALID ATTR"},
      {"unsigned", NumberValue(10, PFA_VALUE_UINT, -1), 0, "18446744073709551615"},
      {"uuid without a name", UuidValue(7, uuid), 0, "(00112233-4455-6677-8899-aabbccddeeff)"},
      {"uuid with a name", UuidValue(7, uuid, "example.org"), 0, "example.org(00112233-4455-6677-8899-aabbccddeeff)"},
      {"sid without sub-authorities", SidValue(bare), 0, "S-1-5"},
      {"sid", SidValue(subs, PFA_KEY_USER_SID), 0, "S-1-5-21-7"},
      {"sid revision 2", SidValue(rev2), 0, "INVALID ATTR"},
      {"time interval", interval, 0, "INVALID ATTR"},
      {"kind 6", kind6, EINVAL, "INVALID ATTR"},
      {"key 17", key17, EINVAL, "1"},
      {"kind not the key's", NumberValue(10, PFA_VALUE_INT, 1), EINVAL, "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(pfa_check_value(kif(), c.value.data()), c.check);
    EXPECT_EQ(TextOf(c.value), c.text);
  }
  Text small;
  // The full text needs 11 + 38 characters and a terminator, 50 bytes in all. With 20 the result
  // is the fallback text, not a truncated name.
  pfa_value2str(UuidValue(7, uuid, "example.org").data(), small.data(), 20);
  EXPECT_STREQ(small.data(), "INVALID ATTR") << "a text that does not fit";
}

TEST_F(AttrValuesTest, OrderComparesPayloadsOnly) {
  std::array<uint8_t, 16> a{1}, b{2};
  // The two numbers differ only in bit 32, so an order that narrowed them to 32 bits would call
  // both 1 and equal.
  EXPECT_NE(pfa_value_compare(NumberValue(10, PFA_VALUE_UINT, 1).data(),
                              NumberValue(10, PFA_VALUE_UINT, 1 + (1ll << 32)).data()),
            0);
  // Encoded integers order as signed and plain unsigned ones do not: the same -1 bits sort below 0
  // here and above it in the next check.
  EXPECT_LT(pfa_value_compare(NumberValue(0, PFA_VALUE_ENC, -1).data(), NumberValue(0, PFA_VALUE_ENC, 0).data()), 0);
  EXPECT_GT(pfa_value_compare(NumberValue(10, PFA_VALUE_UINT, -1).data(), NumberValue(10, PFA_VALUE_UINT, 0).data()),
            0);
  // The name attached to a UUID takes no part in the order.
  EXPECT_EQ(pfa_value_compare(UuidValue(7, a, "one").data(), UuidValue(7, a, "other").data()), 0);
  EXPECT_LT(pfa_value_compare(UuidValue(7, a).data(), UuidValue(7, b).data()), 0);
}

// What a context holds, by key and value order, walked and copied.
std::vector<std::string> Contents(const pfa_ctx* ctx) {
  std::vector<std::string> out;
  // Both walks start from null, continue from the previous entry and end on null, so the context
  // must not change meanwhile.
  for (pfa_key_ace* k = pfa_ctx_walk_keys(ctx, nullptr); k; k = pfa_ctx_walk_keys(ctx, k)) {
    for (pfa_value_ace* v = pfa_key_walk_values(k, nullptr); v; v = pfa_key_walk_values(k, v)) {
      Text t;
      pfa_value2str(v->value, t.data(), t.size());
      // The key name comes from the key entry, not from the value's record, so a value filed under
      // the wrong key would show.
      out.push_back(std::string(pfa_keyid2str_array[k->key.id]) + "=" + t.data());
    }
  }
  return out;
}

TEST_F(AttrValuesTest, ContextsCountEachValueOnceAndCopyWhole) {
  pfa_ctx* ctx = pfa_ctx_create();
  ASSERT_NE(ctx, nullptr);
  Bytes http = NumberValue(0, PFA_VALUE_ENC, 81), dns = NumberValue(0, PFA_VALUE_ENC, 65);
  Bytes proc = NumberValue(10, PFA_VALUE_UINT, 9), proc2 = NumberValue(10, PFA_VALUE_UINT, 3);
  // Added out of order both by key (10, 0, 0, 10) and within each key (81 before 65, 9 before 3),
  // so the sorted listing can't come from insertion order.
  for (const Bytes* v : {&proc, &http, &dns, &proc2}) ASSERT_EQ(pfa_ctx_add_attribute(kif(), ctx, v->data()), 0);
  EXPECT_EQ(pfa_ctx_add_attribute(kif(), ctx, http.data()), 0) << "an equal value is success";
  // The lower-level call reports the duplicate that the call above turns into success; neither may
  // change the counts checked next.
  EXPECT_EQ(pfa_ctx_add_value(kif(), ctx, http.data()), EEXIST);
  EXPECT_EQ(ctx->num_attr, 4);
  EXPECT_EQ(ctx->attr_size, 4 * PFA_VALUE_INT_LEN);
  std::vector<std::string> want = {"APP_ID=APP_DNS", "APP_ID=APP_HTTP", "PROCESS_HASH=3", "PROCESS_HASH=9"};
  EXPECT_EQ(Contents(ctx), want);

  Bytes absent = NumberValue(10, PFA_VALUE_UINT, 4), bad_key = NumberValue(30, PFA_VALUE_UINT, 4);
  EXPECT_EQ(pfa_ctx_del_attribute(kif(), ctx, absent.data()), 0);
  EXPECT_EQ(ctx->num_attr, 4);
  EXPECT_EQ(pfa_ctx_add_attribute(kif(), ctx, bad_key.data()), EINVAL);

  pfa_ctx* copy = pfa_ctx_create();
  ASSERT_EQ(pfa_ctx_copy(ctx, copy), 0);
  EXPECT_EQ(Contents(copy), want);
  EXPECT_EQ(copy->num_attr, 4);
  ASSERT_EQ(pfa_ctx_del_attribute(kif(), ctx, proc.data()), 0);
  EXPECT_EQ(ctx->num_attr, 3);
  EXPECT_EQ(ctx->attr_size, 3 * PFA_VALUE_INT_LEN);
  EXPECT_EQ(Contents(copy).size(), 4u) << "the copy owns its values";
  pfa_ctx_destroy(copy);

  pfa_ctx_list list{};
  EXPECT_EQ(pfa_ctx_pop(&list), nullptr);
  // The filled context joins two empty ones, and the list takes ownership. Only the popped one
  // returns to the caller to destroy; cleanup frees the other two, so ctx must not be used
  // afterwards.
  pfa_ctx* made[3] = {pfa_ctx_create(), pfa_ctx_create(), ctx};
  for (pfa_ctx* c : made) ASSERT_EQ(pfa_ctx_push(&list, c), 0);
  // First in, first out.
  EXPECT_EQ(pfa_ctx_pop(&list), made[0]);
  pfa_ctx_destroy(made[0]);
  pfa_ctx_cleanup_list(&list);
  EXPECT_EQ(list.head, nullptr);
  EXPECT_EQ(list.tail, nullptr);
}

// A key's first value shares the key's block: deleting it while later
// values stay, adding it back, emptying the key and filling it again keep
// the walk and the counts right (the sanitizer build checks every free).
TEST_F(AttrValuesTest, AKeysFirstValueComesAndGoesWithoutTheKey) {
  pfa_ctx* ctx = pfa_ctx_create();
  ASSERT_NE(ctx, nullptr);
  Bytes first = NumberValue(10, PFA_VALUE_UINT, 5), second = NumberValue(10, PFA_VALUE_UINT, 7);
  Bytes third = NumberValue(10, PFA_VALUE_UINT, 1);
  for (const Bytes* v : {&first, &second}) ASSERT_EQ(pfa_ctx_add_attribute(kif(), ctx, v->data()), 0);
  ASSERT_EQ(pfa_ctx_del_attribute(kif(), ctx, first.data()), 0);
  EXPECT_EQ(Contents(ctx), std::vector<std::string>{"PROCESS_HASH=7"});
  EXPECT_EQ(pfa_ctx_find_value(ctx, first.data()), nullptr);
  // Value 5 returns while 7 is still held, and 1 then has to sort ahead of both.
  for (const Bytes* v : {&first, &third}) ASSERT_EQ(pfa_ctx_add_attribute(kif(), ctx, v->data()), 0);
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(Contents(ctx), (std::vector<std::string>{"PROCESS_HASH=1", "PROCESS_HASH=5", "PROCESS_HASH=7"}));
  for (const Bytes* v : {&first, &second, &third}) ASSERT_EQ(pfa_ctx_del_attribute(kif(), ctx, v->data()), 0);
  EXPECT_TRUE(Contents(ctx).empty());
  EXPECT_EQ(ctx->num_attr, 0);
  // The refill starts with 7, not the value that originally came first.
  ASSERT_EQ(pfa_ctx_add_attribute(kif(), ctx, second.data()), 0);
  EXPECT_EQ(Contents(ctx), std::vector<std::string>{"PROCESS_HASH=7"});
  pfa_ctx* copy = pfa_ctx_create();
  ASSERT_EQ(pfa_ctx_copy(ctx, copy), 0);
  // The source goes before the copy is read, so any storage still shared between them would be
  // read after its release.
  pfa_ctx_destroy(ctx);
  EXPECT_EQ(Contents(copy), std::vector<std::string>{"PROCESS_HASH=7"});
  pfa_ctx_destroy(copy);
}

}  // namespace
}  // namespace lumo::testing
