// The overlay module's MAC-table request (commands 50 and 51) as the
// service-insertion application fills it: packed, zero-filled.
#pragma once

#include <cstdint>

namespace CfgAgent {

inline constexpr unsigned kGnl2AddMacEntry = 50;
inline constexpr unsigned kGnl2DeleteMacEntry = 51;
inline constexpr uint8_t kGnl2MacAutoRefresh = 0x10;
inline constexpr uint32_t kGnl2MaxVni = 0xFFFFFF;
inline constexpr const char* kGnl2DevicePath = "/dsfs/devices/char/hxkdriver/ozn_gnl2";

#pragma pack(push, 1)

//   0 switch name (81) |  81 switch id (64) | 145 query option | 149 VNI
// 153 other commands' fields (20)           | 173 inner MAC (6, MSB first)
// 179 VTEP MAC (6) | 185 VTEP IPv4 | 189 flags | 190 other commands' fields (35)
struct SiGnl2MacRequest {
  char switchName[81];
  char switchId[64];
  uint32_t option;
  uint32_t vni;
  uint8_t reserved0[20];
  uint8_t innerMac[6];
  uint8_t vtepMac[6];
  uint32_t vtepIp;
  uint8_t flags;
  uint8_t reserved1[35];
};
static_assert(sizeof(SiGnl2MacRequest) == 225);

#pragma pack(pop)

}  // namespace CfgAgent
