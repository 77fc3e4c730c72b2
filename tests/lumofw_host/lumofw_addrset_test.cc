// Address sets and containers the rule library creates on a vNIC filter of
// the firewall module, read back through the library as they were sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lumofw/address.h"
#include "lumofw/addrset_cmds.h"
#include "lumofw/container_cmds.h"
#include "lumofw/l7_attribute.h"
#include "lumofw/lumofw.h"
#include "vnic_filter.h"

namespace lumo::testing {
namespace {

using namespace LumoFirewall;

// Sets and containers are written to a vNIC filter through the library and then fetched by name,
// and the two sides are compared as text. Both tests share the filter handle and port of the
// fixture. Address records go through this helper, which sorts the texts so that the order in
// which the module returns members does not matter. Container elements are compared unsorted, so
// their order counts.
std::vector<std::string> Texts(const FWAddress_* records, unsigned n) {
  std::vector<std::string> out;
  for (unsigned i = 0; i < n; ++i) {
    // Zeroed for each record, because a failed conversion does not stop the loop and must not
    // leave the previous text behind.
    char text[256] = {};
    EXPECT_EQ(FW_GetAddressString(&records[i], 1, text, sizeof text), FW_STATUS_OK);
    out.push_back(text);
  }
  std::sort(out.begin(), out.end());
  return out;
}

using LumoAddrSetLibTest = VnicFilterTest;

TEST_F(LumoAddrSetLibTest, SetReadsBackAsSent) {
  std::vector<FWAddress_> sent = {AddressRecord(CLumoFWAddressIPv4("10.0.0.1", false)),
                                  AddressRecord(CLumoFWAddressIPv6("fd00::7", false))};
  FWAddrSetID_t name = AddrSetName("web");
  ASSERT_EQ(FW_CreateAddrSet(handle_.get(), &port_, nullptr, 1, unsigned(sent.size()), sent.data(), name),
            FW_STATUS_OK);
  // Room for four although two were sent, so `returned` has to come from the stored set and not
  // from the room offered.
  std::vector<FWAddress_> got(4);
  uint32_t returned = 0;
  ASSERT_EQ(FW_GetAddressOfAddrSet(handle_.get(), &port_, nullptr, 4, 0, 0, name, got.data(), &returned),
            FW_STATUS_OK);
  // Fatal on mismatch, since `Texts` reads `returned` records from `got`, which holds only four.
  ASSERT_EQ(returned, sent.size());
  EXPECT_EQ(Texts(got.data(), returned), Texts(sent.data(), unsigned(sent.size())));

  uint32_t type = 0, count = 0, size = 0;
  ASSERT_EQ(FW_GetAddrSetTypeAndSize(handle_.get(), &port_, nullptr, &type, &count, &size, name), FW_STATUS_OK);
  EXPECT_EQ(count, 2u);
  // The library explains what the module refuses: a set read past its room.
  EXPECT_NE(FW_GetAddressOfAddrSet(handle_.get(), &port_, nullptr, 1, 0, 0, name, got.data(), &returned),
            FW_STATUS_OK);
}

TEST_F(LumoAddrSetLibTest, ContainerReadsBackAsSent) {
  CLumoFWCmdCreateContainer create(&port_, "apps", kContainerAttrProfile);
  create.addElement(new CLumoFWL7Attribute(FW_ATTR_PROCESS_HASH, 5ul, 0));
  create.addElement(new CLumoFWL7Attribute(FW_ATTR_PROCESS_HASH, 9ul, 0));
  ASSERT_EQ(ExecuteAndRead(handle_.get(), create, nullptr, [](const uint8_t*, unsigned) {}), FW_STATUS_OK);

  FWAddrSetID_t name = AddrSetName("apps");
  uint32_t type = 0, count = 0, size = 0;
  ASSERT_EQ(FW_GetAddrSetTypeAndSize(handle_.get(), &port_, nullptr, &type, &count, &size, name), FW_STATUS_OK);
  // This count sizes the pointer array below, and `size` is passed on to the fetch.
  ASSERT_EQ(count, 2u);
  std::vector<char*> texts(count, nullptr);
  unsigned n = 0;
  ASSERT_EQ(FW_GetElementsOfContainer(handle_.get(), &port_, nullptr, count, size, texts.data(), name, &n),
            FW_STATUS_OK);
  // Must hold before the strings are built: an entry left null cannot be turned into a
  // `std::string`.
  ASSERT_EQ(n, 2u);
  std::vector<std::string> got(texts.begin(), texts.end());
  // The texts are malloc-style buffers owned by the caller, freed only after `got` has copied
  // them.
  for (char* t : texts) free(t);
  std::vector<char*> sentTexts(2, nullptr);
  ASSERT_TRUE(create.container().elementsToCharArray(sentTexts.data(), 2));
  std::vector<std::string> want(sentTexts.begin(), sentTexts.end());
  for (char* t : sentTexts) free(t);
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace lumo::testing
