// Attribute values of the command bodies turned into the engine's TLV form,
// whose value is a copy of its own.
//
// Message TLV (host order):
//   0 u16 TLV type | 2 u16 element kind (0: attribute value) | 4 u32 L
//   | 8 the attribute value (L bytes):
//       0 u16 key id | 2 u16 value type | 4 u32 value length (= L)
//       | 8 two bytes not read | 10 payload by type
//   UUID values (type 3): 26 u16 text length | 28 text
#pragma once

#include <cstdint>

#include "lumo2pf/lumo2pf.h"

namespace lumo {

struct __attribute__((packed)) LumoMsgTlv {
  uint16_t type;
  uint16_t kind;
  uint32_t len;
  // the value follows
};
static_assert(sizeof(LumoMsgTlv) == 8);

// The engine's TLV as a table entry carries it (pfr_addr's).
struct LumoEngineTlv {
  uint16_t type;
  uint16_t kind;  // 2: attribute value
  uint32_t len;
  uint8_t* value;
};
static_assert(sizeof(LumoEngineTlv) == 16);

constexpr uint16_t kLumoMsgTlvAttrValue = 0;
constexpr uint16_t kLumoEngineTlvAttrValue = 2;

// The length a value's type needs (`len` bytes at `value`, at least its
// header checked here); a UUID text without its NUL gets one in place.
bool LUMOValidateFWAttrValue(pfi_kif* kif, uint8_t* value, uint32_t len);

// `msg` must be followed by its L value bytes; a UUID text without its NUL
// gets one in place.  On success `out->value` is the caller's (LUMOFree); on
// failure it is null.  HXK_OK, HXK_FAILURE, HXK_BAD_PARAM or HXK_NO_MEMORY.
uint32_t LUMOConvertFWtlv2pf_tlv(pfi_kif* kif, LumoMsgTlv* msg, LumoEngineTlv* out);

}  // namespace lumo
