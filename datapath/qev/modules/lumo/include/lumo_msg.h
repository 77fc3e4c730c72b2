// Firewall command messages of the rule library as the device takes them
// (command 15), and the filter-port identification that addresses them.
//
// Message: a 20-byte header, then `count` commands, each a 12-byte header
// and its body:
//   0 u32 magic "LUMO" | 4 u32 body length (total - 20) | 8 [6] |
//   14 u8 type (0 request, 1 reply) | 15 u8 category (1) | 16 u16 count |
//   18 [2]
//   command: 0 u32 body length | 4 u16 code (1..94) | 6 u16 | 8 u32 status
#pragma once

#include <cstdint>

#include "hxk/hxk.h"

namespace lumo {

constexpr uint32_t kLumoMsgMagic = 0x4F4D554C;  // "LUMO"
constexpr uint32_t kLumoMsgMin = 32;
constexpr uint16_t kLumoMsgMaxCode = 94;
constexpr uint16_t kLumoLogLevelCode = 32;

struct __attribute__((packed)) LumoMsgHeader {
  uint32_t magic;
  uint32_t body_length;
  uint8_t reserved[6];
  uint8_t type;
  uint8_t category;
  uint16_t count;
  uint16_t reserved2;
};
static_assert(sizeof(LumoMsgHeader) == 20);

struct __attribute__((packed)) LumoMsgCommand {
  uint32_t length;
  uint16_t code;
  uint16_t reserved;
  uint32_t status;
  uint8_t body[];
};
static_assert(sizeof(LumoMsgCommand) == 12);

// Filter-port identification (100 bytes): 0 text [64] (VM UUID, filter name
// or vif id) | 64 agent [32] | 96 vNIC index (24 bits) | 99 kind (low 4 bits:
// 1 VM and vNIC, 7 filter name, 8 vif id, 0 and 2 the module).
struct __attribute__((packed)) LumoFilterPort {
  char text[64];
  char agent[32];
  uint8_t vnic[3];
  uint8_t kind;
  uint8_t Kind() const { return kind & 0x0f; }
  uint32_t Vnic() const { return vnic[0] | uint32_t(vnic[1]) << 8 | uint32_t(vnic[2]) << 16; }
};
static_assert(sizeof(LumoFilterPort) == 100);

// Request of command 15: 0 port [100] | 100 u32 message length | 104 u64
// message address.
struct __attribute__((packed)) LumoFWRequest {
  LumoFilterPort port;
  uint32_t msg_length;
  uint64_t msg_addr;
};
static_assert(sizeof(LumoFWRequest) == 112);

// 0 or 0xbad0001; a valid message's commands all lie inside it.
HXK_ReturnStatus LUMOFWValidateMessage(const uint8_t* msg, uint32_t length);

// Walks the commands of a validated message.
class LumoMsgCursor {
 public:
  explicit LumoMsgCursor(uint8_t* msg)
      : count_(reinterpret_cast<LumoMsgHeader*>(msg)->count), at_(msg + sizeof(LumoMsgHeader)) {}
  uint16_t Count() const { return count_; }
  LumoMsgCommand* Command() const { return reinterpret_cast<LumoMsgCommand*>(at_); }
  void Next() { at_ += sizeof(LumoMsgCommand) + Command()->length; }

 private:
  uint16_t count_;
  uint8_t* at_;
};

// Runs one command for the filters the port names, or for the module.
HXK_ReturnStatus LUMOFWImpl(const LumoFilterPort& port, LumoMsgCommand* command);

}  // namespace lumo
