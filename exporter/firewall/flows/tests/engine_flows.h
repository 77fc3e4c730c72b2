// The firewall module's engine in process as the source of flow records and
// interface statistics, read the way the poll reads them.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "lumofw/connection_cmds.h"
#include "lumofw/kif_cmds.h"
#include "talvor/ozn/velkdb/velkdb_schema_upm.pb.h"
#include "tests/lumofw_host/library_engine.h"

namespace lumo::testing {

// Collection on, 10.0.0.0/8 and fc00::/7 private: the engine tests' hosts
// keep their addresses.
inline talvor::ozn::velkdb::PaceHostConfigMsg PrivateRangesConfig() {
  talvor::ozn::velkdb::PaceHostConfigMsg config;
  config.set_enable_collection(true);
  auto* v4 = config.add_private_ip_prefix();
  v4->set_ipv4(0x0a000000);
  v4->set_prefix_length(8);
  auto* v6 = config.add_private_ip_prefix();
  v6->set_ipv6(std::string("\xfc\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  v6->set_prefix_length(7);
  return config;
}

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
