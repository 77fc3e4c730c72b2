// How long the module keeps the addresses learnt for domain names, and the
// copying of packets to the layer-7 inspection path.
//
// DNS profile (84 set, 85 get), packed: 0 reply status u32 | 4 mode u8
//   (1 infinite, 2 auto, else fixed) | 5 seconds u32 | 9 addresses u32
//   | 13 address records, 144 bytes each
// Layer-7 copy mode (86): one u32, bit 0 enabled.
#pragma once

#include <string>
#include <vector>

#include "lumofw/command.h"

namespace LumoFirewall {

enum : uint8_t { kDnsTtlInfinite = 1, kDnsTtlAuto = 2 };

struct fw_dns_profile_head_ {
  uint32_t status;
  uint8_t mode;
  uint32_t seconds;
  uint32_t count;
} LUMOFW_PACKED;
static_assert(sizeof(fw_dns_profile_head_) == 13);

class CLumoFWCmdSetDnsConfigProfile : public CLumoFWCmd {
 public:
  explicit CLumoFWCmdSetDnsConfigProfile(marrow_port_* port) : CLumoFWCmd(port) {}
  CLumoFWCmdSetDnsConfigProfile(marrow_port_* port, unsigned char mode, unsigned int seconds)
      : CLumoFWCmd(port), m_mode(mode), m_seconds(seconds) {}
  unsigned getMsgSize() const override;
  int getType() const override { return int(kObjCommandBase) + 84; }
  int getCommand() const override { return 84; }
  std::string toString() const override;
  bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) override;
  void setTTLAuto() { m_mode = kDnsTtlAuto, m_seconds = 0; }
  void setTTLInfinite() { m_mode = kDnsTtlInfinite, m_seconds = 0; }
  void setTTL(unsigned int seconds) { m_seconds = seconds; }
  void addAddress(const FWAddress_& address) { m_addresses.push_back(address); }

 private:
  uint8_t m_mode = kDnsTtlAuto;
  uint32_t m_seconds = 0;
  std::vector<FWAddress_> m_addresses;
};

class CLumoFWCmdGetDnsConfigProfile : public CLumoFWFixedCmd {
 public:
  explicit CLumoFWCmdGetDnsConfigProfile(marrow_port_* port)
      : CLumoFWFixedCmd(port, 85, sizeof(fw_dns_profile_head_)) {}
  std::string toString() const override { return "get dnsprofile"; }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t*) const override {}
};

class CLumoFWCmdConfigL7CopyMode : public CLumoFWFixedCmd {
 public:
  CLumoFWCmdConfigL7CopyMode(marrow_port_* port, bool enable) : CLumoFWFixedCmd(port, 86, 4), m_enable(enable) {}
  std::string toString() const override { return m_enable ? "enable l7 copy mode" : "disable l7 copy mode"; }

 private:
  void fill(uint8_t* body) const override { body[0] = m_enable ? 1 : 0; }
  bool m_enable;
};

}  // namespace LumoFirewall

extern "C" {
FWStatus_t FW_SetDnsConfigProfile(fwlibhandle_* h, marrow_port_* port, int mode, unsigned int seconds);
FWStatus_t FW_GetDnsConfigProfile(fwlibhandle_* h, marrow_port_* port);
FWStatus_t FW_SetL7CopyMode(fwlibhandle_* h, marrow_port_* port, int enable);
}
