// Spoof guard of one filter: the MAC and the addresses its vNIC may use, set,
// deleted and read back, and the guard's drop and ARP counters.
//
// Guard record (create writes 156 bytes or one record per address; check
// reads 12 + 1024 records):
//   0 MAC (6) | 6 flags (bit 0 enabled) | 7 zero | 8 records u32
//   | 12 address records, 144 bytes each
#pragma once

#include <memory>
#include <string>

#include "lumofw/address.h"
#include "lumofw/command.h"

namespace LumoFirewall {

enum : unsigned { FW_SPOOFGUARD_RECORDS_MAX = 1024, FW_SPOOFGUARD_HEAD_SIZE = 12 };

struct fw_spoofguard_head_ {
  fw_ether_ mac;
  uint8_t flags;
  uint8_t zero7;
  uint32_t count;
} LUMOFW_PACKED;

// The guard's counters, in the module's order.
struct FWSpoofGuardStat_ {
  uint64_t l3Drops;
  uint64_t l2Drops;
  uint64_t invalidArp;
  uint64_t unknownArp;
  uint64_t badMacArp;
  uint64_t badIpArp;
  uint64_t goodArp;
} LUMOFW_PACKED;

static_assert(sizeof(fw_spoofguard_head_) == FW_SPOOFGUARD_HEAD_SIZE && sizeof(FWSpoofGuardStat_) == 56);

class CLumoFWCmdCreateSpoofGuard : public CLumoFWCmd {
 public:
  // Takes both objects; the addresses are a list or one address-set name.
  CLumoFWCmdCreateSpoofGuard(marrow_port_* port, CLumoFWAddress* addresses, CLumoFWAddressEther* mac);
  unsigned getMsgSize() const override;
  int getType() const override { return int(kObjCommandBase) + int(kCmdCreateSpoofGuard); }
  int getCommand() const override { return kCmdCreateSpoofGuard; }
  std::string toString() const override;
  bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) override;

 private:
  std::unique_ptr<CLumoFWAddress> m_addresses;
  std::unique_ptr<CLumoFWAddressEther> m_mac;
};

class CLumoFWCmdDeleteSpoofGuard : public CLumoFWFixedCmd {
 public:
  CLumoFWCmdDeleteSpoofGuard(marrow_port_* port, CLumoFWAddressEther* mac)
      : CLumoFWFixedCmd(port, kCmdDeleteSpoofGuard, 8), m_mac(mac) {}
  std::string toString() const override { return "delete spoofguard"; }

 private:
  void fill(uint8_t* body) const override;
  std::unique_ptr<CLumoFWAddressEther> m_mac;
};

class CLumoFWCmdCheckSpoofGuard : public CLumoFWFixedCmd {
 public:
  explicit CLumoFWCmdCheckSpoofGuard(marrow_port_* port)
      : CLumoFWFixedCmd(port, kCmdCheckSpoofGuard,
                        FW_SPOOFGUARD_HEAD_SIZE + FW_SPOOFGUARD_RECORDS_MAX * unsigned(FW_ADDR_RECORD_SIZE)) {}
  std::string toString() const override { return "describe spoofguard"; }
  void checkCmdReply(const void* reply, unsigned length) override;
  // The records a reply claims, never more than the record holds.
  static unsigned Records(const void* reply);

 private:
  void fill(uint8_t* body) const override { body[8] = 1; }
};

class CLumoFWCmdGetSpoofGuardStat : public CLumoFWFixedCmd {
 public:
  explicit CLumoFWCmdGetSpoofGuardStat(marrow_port_* port)
      : CLumoFWFixedCmd(port, kCmdGetSpoofGuardStat, sizeof(FWSpoofGuardStat_)) {}
  std::string toString() const override { return "describe stat of spoofguard"; }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t*) const override {}
};

}  // namespace LumoFirewall
