#include "exporter/core/app_names.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace ozn::exporter {
namespace {

TEST(AppIdNameTest, NamesOfTheTableAndUnknownOtherwise) {
  for (const auto& [id, name] : {std::pair<uint32_t, const char*>{0, "APP_ALL"},
                                 {45, "APP_FTP"},
                                 {48, "APP_SSH"},
                                 {65, "APP_DNS"},
                                 {74, "APP_DHCP"},
                                 {1975, "APP_BITTOWEB"},
                                 {1003321, "APP_TLS_V12"},
                                 {1976, "UNKNOWN"},
                                 {999999, "UNKNOWN"},
                                 {0x80000000u, "UNKNOWN"},
                                 {UINT32_MAX, "UNKNOWN"}}) {
    EXPECT_EQ(AppIdName(id), name) << id;
  }
}

}  // namespace
}  // namespace ozn::exporter
