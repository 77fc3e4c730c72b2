// Configuration messages on a service-insertion filter's ioctl channel,
// host byte order, worked on in place and sent back as the reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hxk/hxk.h"

namespace lumo {

struct LumoPktfilFilter;

//   0            4            8            12
//   +------------+------------+------------+---------- ...
//   |  command   |   count    | payload len|  body
//   +------------+------------+------------+---------- ...
// The message must be at least 12 bytes and longer than its payload length.
struct __attribute__((packed)) PelixMsgHeader {
  uint32_t command;
  uint32_t count;  // connection records; the reply of 4 gives the number written
  uint32_t payloadLen;
};
static_assert(sizeof(PelixMsgHeader) == 12);

enum PelixCommand : uint32_t {
  PELIXCMD_GET_CONN_COUNT = 2,
  PELIXCMD_GET_CONNTRACK_ALL = 3,
  PELIXCMD_GET_CONNTRACK_BRIEF = 4,
  PELIXCMD_GET_SERVICE_PROFILE_ID = 5,
  PELIXCMD_SET_RULES = 6,
  PELIXCMD_GET_CONNTRACK_ACTION = 7,
  PELIXCMD_SET_CONNTRACK_ACTION_BRIEF = 8,
  PELIXCMD_SET_VALTRY_DEFAULT_ACTION = 9,
  PELIXCMD_GET_SERVICE_INFO = 10,
};

// Where each command's body lies in the message.
constexpr uint32_t kPelixBodyAt = 12;
constexpr uint32_t kPelixBriefReplyAt = 24;
constexpr uint32_t kPelixBriefRequestAt = 16;
constexpr uint32_t kPelixTemplateLen = 64;
constexpr uint32_t kPelixServiceInfoLen = 2 * kPelixTemplateLen;
constexpr uint8_t kPelixFamilyV6 = 28;

// One connection, compact (54 bytes):
//   0        8   9   10            26            42    44    46     50     54
//   +--------+---+---+-------------+-------------+-----+-----+------+------+
//   | id     | p |af | source [16] | dest [16]   |sport|dport| dir  |action|
//   +--------+---+---+-------------+-------------+-----+-----+------+------+
// af 28 is IPv6, any other IPv4 in the first 4 bytes; ports in network
// order; action 0 in replies, 1 or 2 (drop) or 3 (pass) in requests.
struct __attribute__((packed)) PelixConnInfoBrief {
  uint64_t id;
  uint8_t proto;
  uint8_t af;
  uint8_t src[16];
  uint8_t dst[16];
  uint16_t sport;
  uint16_t dport;
  uint32_t direction;
  uint32_t action;
};
static_assert(sizeof(PelixConnInfoBrief) == 54 && offsetof(PelixConnInfoBrief, src) == 10 &&
              offsetof(PelixConnInfoBrief, sport) == 42 && offsetof(PelixConnInfoBrief, action) == 50);

// Actions a request may give and the default action of command 9.
constexpr uint32_t kPelixActionDrop = 1, kPelixActionDropToo = 2, kPelixActionPass = 3;

HXK_ReturnStatus LUMOPelixConfig(LumoPktfilFilter* filter, void* msg, uint32_t len);
// The engine's `given` records of its connection list (entries of 260 bytes
// after a 32-byte head) into briefs from `out`, which has `room` bytes of
// the message left and `payloadLen` by its header.
HXK_ReturnStatus LUMOConvertPelixBrief(const uint8_t* list, uint32_t given, uint8_t* out, uint32_t room,
                                       uint32_t payloadLen);

}  // namespace lumo
