// Every length is checked against the value's type before anything is
// copied, so the copy the engine keeps is exactly what was checked.
#include "lumo2pf/lumo2pf_tlv.h"

#include <cstring>

#include "hxk/status.h"
#include "lumo_mem.h"
#include "lumo_pf/pf_kern.h"

namespace lumo {

namespace {

// Turns one attribute value from a command body into the engine's TLV. LUMOConvertFWtlv2pf_tlv
// clears the result and hands the bytes behind the message header to ConvertValue. CheckValue then
// compares key, type and length while the value still lies in the message. Only a value that
// passes is copied to the heap, and the engine judges that copy before it reaches the caller. The
// two names here start the log lines of the helpers.
constexpr const char* kConvert = "LUMOConvertAttributeValue";
constexpr const char* kValidate = "LUMOValidateFWAttrValue";

// Attribute value: 0 key id | 2 type | 4 length | 8 two bytes | 10 payload.
struct __attribute__((packed)) AttrValueHead {
  uint16_t key;
  uint16_t type;
  uint32_t len;
  uint8_t unread[2];
};
static_assert(sizeof(AttrValueHead) == PFA_VALUE_HDR);

// Whole value lengths, the ten header bytes included: a number is 10 + 8 = 18.
constexpr uint32_t kNumberLen = 18;
constexpr uint32_t kUuidLen = 28;
// The text length sits right after 16 payload bytes (10 + 16 = 26), and the text starts two bytes
// later, at kUuidLen.
constexpr uint32_t kUuidTextLenAt = 26;
constexpr uint32_t kSidLen = PFA_SID_VALUE;
constexpr uint32_t kTimeLen = 30;

bool Trace(const pfi_kif* kif) { return kif && LumoConversionTrace(kif); }

// Reads bytes 26 and 27, so the caller must know that the value has at least kUuidLen bytes.
uint16_t UuidTextLen(const uint8_t* value) {
  uint16_t n;
  memcpy(&n, value + kUuidTextLenAt, sizeof n);
  return n;
}

// The length each value type needs; false for a wrong one, with its line.
bool LengthFits(uint16_t type, const uint8_t* value, uint32_t len) {
  switch (type) {
    case PFA_VALUE_INT:
    case PFA_VALUE_ENC:
      if (len == kNumberLen) return true;
      printf("%s : invalid length for int attribute\n", kValidate);
      return false;
    case PFA_VALUE_UINT:
      if (len == kNumberLen) return true;
      printf("%s : invalid length for uint attribute\n", kValidate);
      return false;
    case PFA_VALUE_UUID:
      // The minimum is tested first because UuidTextLen reads up to byte 27. A text of 5 needs
      // exactly 33 bytes; with a text length of 0, any length from 28 up passes.
      if (len >= kUuidLen && (UuidTextLen(value) == 0 || len == kUuidLen + UuidTextLen(value))) return true;
      printf("%s : invalid length for uuid attribute\n", kValidate);
      return false;
    case PFA_VALUE_SID:
      if (len == kSidLen) return true;
      printf("%s : invalid length for sid attribute\n", kValidate);
      return false;
    case PFA_VALUE_INTERVAL:
      if (len == kTimeLen) return true;
      printf("%s : invalid length for time based attribute\n", kValidate);
      return false;
    default:
      printf("%s: unknown attribute type\n", kValidate);
      return false;
  }
}

}  // namespace

bool LUMOValidateFWAttrValue(pfi_kif* kif, uint8_t* value, uint32_t len) {
  if (Trace(kif)) printf("%s : validate fwattr value\n", kValidate);
  if (len < PFA_VALUE_HDR) return false;
  AttrValueHead head;
  memcpy(&head, value, sizeof head);
  if (!LengthFits(head.type, value, len)) return false;
  if (head.type == PFA_VALUE_UUID && UuidTextLen(value) != 0) {
    // LengthFits has shown that the text ends with the value: for a text of 5 this is byte 32 of
    // 33. The NUL replaces the last character, so the length stays the same. An empty text is
    // skipped above, as this would then point into the length field.
    uint8_t* last = value + kUuidLen + UuidTextLen(value) - 1;
    if (*last != '\0') {
      if (Trace(kif)) printf("%s : NULL terminating string\n", kValidate);
      *last = '\0';
    }
  }
  return true;
}

namespace {

// A short value or an unknown key gives HXK_BAD_PARAM, a value that contradicts its key or its
// length HXK_FAILURE. May write the NUL of a UUID text into `value`.
uint32_t CheckValue(pfi_kif* kif, uint8_t* value, uint32_t len) {
  if (len < PFA_VALUE_HDR) {
    printf("%s: attribute value has invalid length %u (minimum length %lu)\n", kConvert, len,
           (unsigned long)PFA_VALUE_HDR);
    return HXK_BAD_PARAM;
  }
  AttrValueHead head;
  memcpy(&head, value, sizeof head);
  const pfa_key* key = pfa_keyID2key(uint8_t(head.key));
  if (!key) {
    printf("%s: attribute key is invalid (keyID %u)\n", kConvert, head.key);
    return HXK_BAD_PARAM;
  }
  if (key->kind != head.type) {
    printf("%s: mismatch on key/value type (key type %u != value type %u)\n", kConvert, key->kind, head.type);
    return HXK_FAILURE;
  }
  // The length stands in both the TLV and the value's own header; the two must agree before either
  // is used to judge the payload.
  if (head.len != len) {
    printf(
        "%s : mismatch on attribute length (value length %u != message "
        "length %u)\n",
        kConvert, head.len, len);
    return HXK_FAILURE;
  }
  if (!LUMOValidateFWAttrValue(kif, value, len)) {
    printf("%s : invalid attribute value\n", kConvert);
    return HXK_FAILURE;
  }
  return HXK_OK;
}

uint32_t ConvertValue(pfi_kif* kif, uint8_t* value, uint32_t len, LumoEngineTlv* out) {
  if (uint32_t rc = CheckValue(kif, value, len); rc != HXK_OK) return rc;
  auto* copy = static_cast<uint8_t*>(LUMOAlloc(len));
  if (!copy) {
    printf("%s: out of memory\n", kConvert);
    return HXK_NO_MEMORY;
  }
  // Copied after CheckValue, so a NUL it put in place is part of the engine's copy.
  memcpy(copy, value, len);
  if (pfa_check_value(kif, copy) != 0) {
    printf("%s: failed to validate attribute value\n", kConvert);
    LUMOFree(copy);
    return HXK_FAILURE;
  }
  // Set last: on each earlier return `out->value` keeps the null its caller stored.
  out->value = copy;
  return HXK_OK;
}

}  // namespace

uint32_t LUMOConvertFWtlv2pf_tlv(pfi_kif* kif, LumoMsgTlv* msg, LumoEngineTlv* out) {
  static const char* const fn = "LUMOConvertFWtlv2pf_tlv";
  if (!msg || !out) {
    printf("%s: invalid argument\n", fn);
    return HXK_FAILURE;
  }
  // Cleared before the first check that can fail with a valid `out`, which keeps the value null on
  // those failures.
  memset(out, 0, sizeof *out);
  out->type = msg->type;
  out->len = msg->len;
  if (msg->kind != kLumoMsgTlvAttrValue) {
    printf("%s: invalid tlv type (%u)\n", fn, msg->kind);
    return HXK_FAILURE;
  }
  out->kind = kLumoEngineTlvAttrValue;
  uint8_t* value = reinterpret_cast<uint8_t*>(msg) + sizeof *msg;
  if (uint32_t rc = ConvertValue(kif, value, msg->len, out); rc != HXK_OK) {
    printf("%s: failed to convert attribute value %d\n", fn, int(rc));
    return rc;
  }
  return HXK_OK;
}

}  // namespace lumo
