// The firewall module's engine in process as the source of flow records and
// interface statistics, read the way the poll reads them.
#pragma once

#include <cstring>
#include <vector>

#include "lumofw/connection_cmds.h"
#include "lumofw/kif_cmds.h"
#include "tests/lumofw_host/library_engine.h"

namespace lumo::testing {

class EngineFlowsTest : public LibraryEngineTest {
 protected:
  // The module's listing of the filter's connections: records after its head.
  std::vector<uint8_t> Listing(uint32_t* count) {
    LumoFirewall::CLumoFWCmdGetConnectionStat stat(nullptr, nullptr, 16, 0);
    std::vector<uint8_t> body;
    EXPECT_EQ(Run(stat, body), 0u);
    std::memcpy(count, body.data() + 16, 4);
    return std::vector<uint8_t>(body.begin() + LumoFirewall::FW_CONN_STAT_HEAD_SIZE, body.end());
  }
  // The filter's statistics record.
  std::vector<uint8_t> KifStat() {
    LumoFirewall::CLumoFWCmdGetKifStat get(nullptr);
    std::vector<uint8_t> body;
    EXPECT_EQ(Run(get, body), 0u);
    return body;
  }
};

}  // namespace lumo::testing
