// The fuzz target's seeds run through its body in this build, so the target
// compiles and its corpus keeps decoding as store updates.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/testing/log_capture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(IpfixConfigFuzzSeeds, EverySeedIsAStoreUpdate) {
  ozn::testing::LogCapture log(ozn::OZN_DEBUG);
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(OZN_IPFIX_CONFIG_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0);
    ++seeds;
  }
  EXPECT_EQ(seeds, 12u);
  const std::string text = log.Text();
  EXPECT_NE(text.find("ipfix:Received IPFIX_DFW_CONFIG delete"), std::string::npos);
  EXPECT_NE(text.find("ipfix:adding a config profile:"), std::string::npos);
  EXPECT_EQ(text.find("unexpected velkdb object type"), std::string::npos);
}

}  // namespace
