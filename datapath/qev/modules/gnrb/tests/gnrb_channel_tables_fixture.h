// The tables with what the channel's receive path needs of start-up, and
// messages handed to it as the core hands them.
#pragma once

#include <string>
#include <vector>

#include "gnr_hxklink.h"
#include "gnrb_channel_fixtures.h"
#include "gnrb_tables_fixture.h"

namespace gnrbtest {

class GnrChannelTablesTest : public GnrTablesTest {
 protected:
  void SetUp() override {
    GnrTablesTest::SetUp();
    if (HasFatalFailure()) return;
    // Start-up makes the lock of the device's change flag and the
    // configuration lock.
    ASSERT_EQ(GnrCreateLock(kRankLifUpdate, "gnrInst", "listLock", &gnrLifUpdateLock), HXK_OK);
    ASSERT_EQ(GnrCreateSPLock(kRankConfig, "gnrCfgLock", "", &gnrConfigLock), HXK_OK);
  }
  void TearDown() override {
    GnrInstanceCleanUp();
    GnrDestroyLock(&gnrLifUpdateLock);
    GnrDestroySPLock(&gnrConfigLock);
    GnrTablesTest::TearDown();
  }
  // One message as the core hands it: in a buffer of exactly its size, so
  // that ASan sees any read past it.
  void Send(const std::string& hex) { SendBytes(FromHex(hex)); }
  void SendBytes(const Bytes& m) {
    std::vector<uint8_t> exact(m);
    exact.shrink_to_fit();
    GnrCpReceive(exact.data(), static_cast<uint32_t>(exact.size()));
  }
};

}  // namespace gnrbtest
