// The service's filter contexts as the packet-filter library drives them
// through its callbacks, over filter records like the library's slots; the
// logging hooks and the dump.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/testing/log_capture.h"
#include "mgmt/pktfiluser/filter_callbacks.h"
#include "pktfiluser/filter_map.h"

namespace pktfiluser {
namespace {

// Global because the logger is a plain function without an object to carry state. Record stores a
// std::string copy, as Emit's text is gone once the call returns.
std::vector<std::pair<uint32_t, std::string>> g_logged;
void Record(uint32_t level, const char* text) { g_logged.emplace_back(level, text); }

class FilterTest : public ::testing::Test {
 protected:
  // Sets up the globals the callbacks work on, which Prepare makes in the running service.
  // Starting the counts from zero lets a test expect sequence 3 for its third filter.
  void SetUp() override {
    fmap = get_filtermap();
    filterList = new PktfilUserFilter*[PKTFILUSER_LIST_ROOM]();
    filterListCount = 0;
    filterCount = 0;
  }
  // Contexts go first, while the list and map they are registered in still exist. Each destruction
  // shortens the list, so taking entry 0 until none is left reaches every listed context. An
  // unlisted one has to be destroyed by its own test.
  void TearDown() override {
    while (filterListCount > 0) DestroyFilter(filterList[0]);
    delete[] filterList;
    filterList = nullptr;
    destroy_filtermap(fmap);
    fmap = nullptr;
  }
  // A slot of the library's, with a vNIC filter unless told otherwise.
  static PktfilFilter Slot(uint32_t id, const char* name, const char* uuid = "42 0a", uint32_t endpoint = 0) {
    // The record starts zeroed and the copies stop one byte short, so the name and UUID stay
    // terminated. The vNIC follows from the id: slot 1 gets 101.
    PktfilFilter f{};
    f.id = id;
    std::strncpy(f.name, name, sizeof f.name - 1);
    f.config.vnicIndex = uint16_t(id + 100);
    f.config.endpointType = endpoint;
    f.config.uuidSet = 1;
    std::strncpy(f.config.vmUuid, uuid, sizeof f.config.vmUuid - 1);
    return f;
  }
  // Takes the record by reference because the context keeps its address. The device is a made-up
  // address, so these tests hold only as long as CreateFilter does not read through it.
  PktfilUserFilter* Create(PktfilFilter& f) {
    void* priv = nullptr;
    EXPECT_EQ(CreateFilter(&f, &priv, reinterpret_cast<PktfilDevice*>(0x10)), PKTFIL_OK) << f.name;
    return static_cast<PktfilUserFilter*>(priv);
  }
};

TEST_F(FilterTest, ContextsAreListedMappedAndUnlisted) {
  PktfilFilter a = Slot(1, "fw-a", "vm-a"), b = Slot(2, "fw-b", "vm-b"), c = Slot(3, "fw-c", "vm-c");
  PktfilUserFilter* ca = Create(a);
  PktfilUserFilter* cb = Create(b);
  PktfilUserFilter* cc = Create(c);
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(std::memcmp(&ca->tag, "PKFW", 4), 0);
  EXPECT_EQ(ca->filter, &a);
  EXPECT_STREQ(ca->name, "fw-a");
  EXPECT_STREQ(ca->vmUuid, "vm-a");
  EXPECT_EQ(ca->vnicIndex, 101u);
  EXPECT_EQ(cc->sequence, 3u);
  EXPECT_EQ(get_filter(fmap, KeyOf(cb)), cb);
  EXPECT_EQ(LookupFilter("vm-b", 102), cb);
  // 101 is the vNIC of the first filter, so this pairs one filter's UUID with another's vNIC.
  EXPECT_EQ(LookupFilter("vm-b", 101), nullptr) << "the vNIC must match too";

  EXPECT_EQ(DestroyFilter(ca), PKTFIL_OK);
  // Taking the first of a, b, c leaves c, b: the order changes, yet the map must still find b.
  ASSERT_EQ(filterListCount, 2u);
  EXPECT_EQ(filterList[0], cc) << "the last entry takes the freed place";
  EXPECT_EQ(get_filter(fmap, KeyOf(cb)), cb);
  EXPECT_EQ(LookupFilter("vm-a", 101), nullptr);

  // A filter without a name is refused, and the refusal must leave neither a context nor a list
  // entry behind.
  PktfilFilter unnamed = Slot(4, "");
  void* priv = nullptr;
  EXPECT_EQ(CreateFilter(&unnamed, &priv, nullptr), PKTFIL_ERROR);
  EXPECT_EQ(priv, nullptr);
  EXPECT_EQ(filterListCount, 2u);
}

TEST_F(FilterTest, ConfigurationFollowsTheFilter) {
  PktfilFilter f = Slot(7, "fw-7", "vm-7");
  PktfilUserFilter* c = Create(f);
  // Another endpoint: no vNIC, and the UUID getter refuses, so it stays.
  f.config.endpointType = 1;
  std::strcpy(f.config.vmUuid, "vm-other");
  ConfigChanged(c);
  EXPECT_EQ(c->endpointType, 1u);
  EXPECT_EQ(c->vnicIndex, PKTFILUSER_NO_VNIC);
  EXPECT_STREQ(c->vmUuid, "vm-7");
  // Back on a vNIC endpoint, both values are read afresh, including the UUID that was changed
  // while it could not be read.
  f.config.endpointType = 0;
  ConfigChanged(c);
  EXPECT_STREQ(c->vmUuid, "vm-other");
  EXPECT_EQ(c->vnicIndex, 107u);
}

TEST_F(FilterTest, TheListHoldsAtMost9999) {
  // Sized in full beforehand: contexts hold the addresses of these records, which a growing vector
  // would move.
  std::vector<PktfilFilter> slots(PKTFILUSER_LIST_MAX + 1);
  for (uint32_t i = 0; i < slots.size(); ++i) slots[i] = Slot(i + 1, ("fw-" + std::to_string(i)).c_str());
  for (uint32_t i = 0; i < PKTFILUSER_LIST_MAX; ++i) Create(slots[i]);
  PktfilUserFilter* last = Create(slots.back());
  ASSERT_NE(last, nullptr) << "served all the same";
  EXPECT_EQ(filterListCount, PKTFILUSER_LIST_MAX);
  // Sequence 0 and no map entry are what set a context beyond the limit apart from a listed one.
  EXPECT_EQ(last->sequence, 0u);
  EXPECT_EQ(get_filter(fmap, KeyOf(last)), nullptr);
  // TearDown walks only the list, so this context has to be destroyed here.
  DestroyFilter(last);
  EXPECT_EQ(filterListCount, PKTFILUSER_LIST_MAX) << "an unlisted context takes no one's place";
}

TEST_F(FilterTest, StateIsSeventeenBytes) {
  PktfilFilter f = Slot(1, "fw");
  PktfilUserFilter* c = Create(f);
  // Starts at 99 so that the 0 expected below must have been written by the call.
  uint32_t len = 99;
  EXPECT_EQ(SavedStateLength(c, &len), PKTFIL_OK);
  EXPECT_EQ(len, 0u);
  uint8_t buf[32] = {};
  len = 0;
  EXPECT_EQ(SaveState(c, nullptr, &len), PKTFIL_OK) << "no room: nothing written";
  // One byte short of the state, which is an error, whereas a length of 0 passes.
  len = 16;
  EXPECT_EQ(SaveState(c, buf, &len), PKTFIL_ERROR);
  const std::string state = "0123456789abcdefg";
  EXPECT_EQ(RestoreState(c, state.data(), 16), PKTFIL_ERROR);
  ASSERT_EQ(RestoreState(c, state.data(), 17), PKTFIL_OK);
  // The length is the room on the way in and the bytes written on the way out, so it is set again
  // before each save.
  len = sizeof buf;
  ASSERT_EQ(SaveState(c, buf, &len), PKTFIL_OK);
  EXPECT_EQ(len, 17u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), state);
}

TEST(ServiceLogTest, LevelsAndTheLimitOf255) {
  Log_PKFU = Record;
  info_log("a %d", 1);
  error_log("b");
  // The 300 characters must arrive cut to 255, the last byte of Emit's buffer being the NUL.
  debug_log("%s", std::string(300, 'x').c_str());
  Log_PKFU = nullptr;
  // With the logger gone this must add nothing, which the count of three below confirms.
  info_log("nowhere");
  ASSERT_EQ(g_logged.size(), 3u);
  EXPECT_EQ(g_logged[0], std::make_pair(1u, std::string("a 1")));
  EXPECT_EQ(g_logged[1].first, 2u);
  EXPECT_EQ(g_logged[2].first, 3u);
  EXPECT_EQ(g_logged[2].second, std::string(255, 'x'));
}

TEST(ServiceLogTest, HexDump) {
  ozn::testing::LogCapture out;
  // Sixteen printable bytes fill one line exactly; the control byte and the q spill into a second,
  // showing the dot and the padding. The length of 18 leaves out the closing NUL.
  const char bytes[] = "ABCDEFGHIJKLMNOP\x01q";
  hexDump(bytes, 18);
  hexDump(bytes, 0);
  hexDump(bytes, -2);
  EXPECT_EQ(out.Text(),
            "  0000  41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\n"
            "  0010  01 71" + std::string(14 * 3, ' ') + "  .q\n"
            "libpktfiluser:   ZERO LENGTH\n"
            "libpktfiluser:   NEGATIVE LENGTH: -2\n");
}

}  // namespace
}  // namespace pktfiluser
