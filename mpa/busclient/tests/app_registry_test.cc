/*
 * Checks two helpers of the bus: the registry that finds one entry by application name or by
 * socket number, and the conversion between hex text and bytes. The registry test is one sequence
 * in which each step relies on the entries left by the steps before it. The conversion test runs a
 * table of inputs and also checks what a failed call leaves behind.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mpa/busclient/app_registry.h"
#include "mpa/busclient/byte_string.h"

namespace OznMpa {
namespace {

// A minimal entry that opens no socket; the numbers serve purely as keys.
class Entry : public RegistryEntry {
 public:
  Entry(std::string name, int socket) : name_(std::move(name)), socket_(socket) {}
  const std::string& GetAppName() const override { return name_; }
  void SetAppName(const std::string& name) override { name_ = name; }
  int32_t GetSocketHandle() const override { return socket_; }

 private:
  std::string name_;
  int socket_;
};

TEST(AppRegistry, BothKeysStayUnique) {
  MultiIndexRegistry registry;
  auto stats = std::make_shared<Entry>("stats", 7);
  auto ops = std::make_shared<Entry>("ops", 8);
  EXPECT_EQ(registry.Add(stats), 0);
  EXPECT_EQ(registry.Add(ops), 0);
  // Each of these two repeats just one key, the name and then the socket, and either is enough for
  // a refusal.
  EXPECT_EQ(registry.Add(std::make_shared<Entry>("stats", 9)), -1);
  EXPECT_EQ(registry.Add(std::make_shared<Entry>("other", 7)), -1);
  EXPECT_EQ(registry.count(), 2u);
  EXPECT_EQ(registry.Find(7), stats);
  EXPECT_EQ(registry.Find("ops"), ops);

  // A refused rename must leave the entry's own name and both lookups as they were.
  EXPECT_EQ(registry.Modify("stats", "ops"), APP_REGISTRY_NAME_TAKEN);
  EXPECT_EQ(stats->GetAppName(), "stats");
  EXPECT_EQ(registry.Find("stats"), stats);
  EXPECT_EQ(registry.Find("ops"), ops);
  EXPECT_EQ(registry.Modify("missing", "x"), APP_REGISTRY_NO_SUCH_NAME);
  // Renaming to the current name succeeds; the entry does not collide with itself.
  EXPECT_EQ(registry.Modify("ops", "ops"), 0);

  // Only the name key moves: socket 7 still finds the entry, and the old name finds nothing.
  EXPECT_EQ(registry.Modify("stats", "health"), 0);
  EXPECT_EQ(registry.Find("health"), stats);
  EXPECT_EQ(registry.Find(7), stats);
  EXPECT_EQ(registry.Find("stats"), nullptr);

  EXPECT_EQ(registry.Remove("health"), 1u);
  EXPECT_EQ(registry.Remove("health"), 0u);
  EXPECT_EQ(registry.Remove(8), 1u);
  EXPECT_EQ(registry.Remove(8), 0u);
  EXPECT_EQ(registry.count(), 0u);
}

TEST(ByteString, HexTextBothWays) {
  struct Case {
    const char* text;
    uint32_t capacity;
    bool ok;
    uint32_t outLength;
    std::vector<uint8_t> written;  // the bytes out holds afterwards
  } cases[] = {
      {"abc", 2, true, 2, {0x0a, 0xbc}},
      {"AABB", 1, false, 2, {0xee, 0xee}},
      {"0G", 4, false, 1, {0xee, 0xee}},
      {"12zz", 4, false, 2, {0x12, 0xee}},
      {"", 4, true, 0, {0xee, 0xee}},
      {"fF00", 2, true, 2, {0xff, 0x00}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[4];
    // The filler shows which bytes were left alone: "AABB" needs 2 bytes, has room for 1 and
    // writes none, while "12zz" writes 0x12 before it fails.
    std::memset(out, 0xee, sizeof out);
    // A value no case expects, so a call that leaves the length unset is noticed.
    uint32_t outLength = 99;
    EXPECT_EQ(StringToByte(c.text, std::strlen(c.text), out, c.capacity, outLength), c.ok);
    EXPECT_EQ(outLength, c.outLength);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 2), c.written);
  }
  // Earlier content shows that the result replaces the string and is not appended.
  std::string text = "old";
  const uint8_t bytes[] = {0x00, 0xab, 0x0f};
  EXPECT_TRUE(ByteToString(bytes, 3, text));
  EXPECT_EQ(text, "00AB0F");
  EXPECT_TRUE(ByteToString(bytes, 0, text));
  EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace OznMpa
