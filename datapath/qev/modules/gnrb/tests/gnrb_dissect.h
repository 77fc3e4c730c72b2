// Frames the router sent, read back by tshark with checksums checked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/testing/subprocess.h"
#include "common/testing/temp_dir.h"
#include "gtest/gtest.h"
#include "hxk/pkt_host.h"

namespace gnrbtest {

// One line of tshark fields per frame: each field's first occurrence, or
// with all, every occurrence joined by commas.
inline std::string Dissect(const std::vector<std::vector<uint8_t>>& frames, const std::vector<std::string>& fields,
                           bool all = false) {
  ozn::testing::TempDir dir;
  const std::string pcap = dir.file("out.pcap");
  EXPECT_TRUE(hxk::net::WritePcap(pcap, frames));
  std::vector<std::string> argv = {"tshark", "-r", pcap, "-o", "ip.check_checksum:TRUE", "-o", "udp.check_checksum:TRUE",
                                   "-T", "fields", "-E", "separator=;", "-E", all ? "occurrence=a" : "occurrence=f"};
  for (const std::string& f : fields) {
    argv.push_back("-e");
    argv.push_back(f);
  }
  return ozn::testing::OutputOrFail(argv);
}

}  // namespace gnrbtest
