// The address base, the wildcard, address-set references, vNICs, attribute
// values as addresses, and the factory.
#define LUMOFW_UNIT "LumoFWAddress"
#include "lumofw/address.h"

#include <cstring>

#include "lumofw/exceptions.h"
#include "lumofw/l7_tables.h"
#include "lumofw/log.h"
#include "lumofw/util.h"

namespace LumoFirewall {

// The type number is the index, so the table's order must follow the record type values: 5 gives
// "ipv4/cidr". A number outside 0 to 15 gives "unknown" instead of reading past the 16 entries.
const char* AddressTypeName(int type) {
  static const char* const kNames[] = {
      "any", "ipv4", "ipv6", "ipv4 range", "ipv6 range", "ipv4/cidr", "ipv6/cidr", "ether", "ether range",
      "ether/mask", "vnic", "addrset", "attribute integer", "attribute unsigned integer", "attribute string",
      "attribute sid",
  };
  return type >= 0 && type <= 15 ? kNames[type] : "unknown";
}

FWAddrSetType_t addr_type_to_addrset_type(unsigned short addressType) {
  // The range test relies on the IP types being numbered without a gap from FW_ADDR_IPV4 to
  // FW_ADDR_IPV6_CIDR; another type numbered between them would count as IP too.
  if (addressType >= FW_ADDR_IPV4 && addressType <= FW_ADDR_IPV6_CIDR) return FW_ADDRSET_IP;
  if (addressType == FW_ADDR_ETHER) return FW_ADDRSET_MAC;
  return 0;
}

// Common start of the toMessage methods: it checks the room, clears the record and fills in type
// and flags, leaving the caller to add its own union member. On a short buffer it returns false
// with the buffer, *written and *record untouched.
bool CLumoFWAddress::startRecord(void* buffer, unsigned length, unsigned* written, FWAddress_** record) const {
  if (length < FW_ADDR_RECORD_SIZE) return false;
  auto* r = static_cast<FWAddress_*>(buffer);
  // Clearing the whole record first means that bytes a type does not use go out as zeros, not as
  // old buffer contents.
  std::memset(r, 0, sizeof *r);
  r->type = uint16_t(getType());
  // Bit 0 carries the negation; the constructors that take a record read it back with flags & 1.
  r->flags = m_negate ? 1 : 0;
  if (written) *written = FW_ADDR_RECORD_SIZE;
  *record = r;
  return true;
}

// First step of the operator< methods: by type, then plain before negated. Only a result of 0
// proves that both objects have the same type, which the static_cast in the callers depends on.
int CLumoFWAddress::orderKind(const CLumoFWAddress& other) const {
  if (getType() != other.getType()) return getType() < other.getType() ? -1 : 1;
  if (m_negate != other.m_negate) return m_negate ? 1 : -1;
  return 0;
}

bool CLumoFWAddressAny::toMessage(void* buffer, unsigned length, unsigned* written) {
  FWAddress_* r;
  if (!startRecord(buffer, length, written, &r)) return false;
  // Drops the negation bit that startRecord may have set, so a wildcard record always has flags 0.
  r->flags = 0;
  return true;
}

// ---- vNIC ----

CLumoFWAddressVNic::CLumoFWAddressVNic(const char* uuidText, unsigned int index, bool negate)
    : CLumoFWAddress(negate), m_index(index) {
  // The second spelling is tried only when the first does not parse; the constructor throws when
  // both fail.
  if (!normalstr2uuid(m_uuid, uuidText) && !gcxfstr2uuid(m_uuid, uuidText)) {
    throw CInvalidAddressException(uuidText ? uuidText : "");
  }
}

CLumoFWAddressVNic::CLumoFWAddressVNic(const char* vnicText, bool negate) : CLumoFWAddress(negate) {
  int index = 0;
  if (!vnicstr2uuid(m_uuid, &index, vnicText)) throw CInvalidAddressException(vnicText ? vnicText : "");
  m_index = unsigned(index);
}

CLumoFWAddressVNic::CLumoFWAddressVNic(const unsigned char* uuid16, unsigned int index, bool negate)
    : CLumoFWAddress(negate), m_index(index) {
  std::memcpy(m_uuid, uuid16, 16);
}

// The record's type is not checked here, so the caller must pass a vNIC record.
CLumoFWAddressVNic::CLumoFWAddressVNic(const FWAddress_* record) : CLumoFWAddress(record->flags & 1) {
  std::memcpy(m_uuid, record->u.vnic.uuid, 16);
  m_index = record->u.vnic.index;
}

std::string CLumoFWAddressVNic::toString() const {
  char text[64];
  uuid2vnicstr(m_uuid, int(m_index), text, sizeof text);
  return notPrefix() + "vnic " + text;
}

bool CLumoFWAddressVNic::toMessage(void* buffer, unsigned length, unsigned* written) {
  FWAddress_* r;
  if (!startRecord(buffer, length, written, &r)) return false;
  std::memcpy(r->u.vnic.uuid, m_uuid, 16);
  r->u.vnic.index = m_index;
  return true;
}

bool CLumoFWAddressVNic::operator<(const CLumoFWAddress& other) const {
  // Kind decides first, then the UUID bytes, then the index: with equal UUIDs and negation, index
  // 2 sorts before index 10.
  if (int k = orderKind(other)) return k < 0;
  const auto& o = static_cast<const CLumoFWAddressVNic&>(other);
  if (int c = std::memcmp(m_uuid, o.m_uuid, 16)) return c < 0;
  return m_index < o.m_index;
}

// The result is the negation flag, not success; uuid16 must have room for 16 bytes.
bool CLumoFWAddressVNic::getAddress(unsigned char* uuid16, unsigned int* index) const {
  std::memcpy(uuid16, m_uuid, 16);
  *index = m_index;
  return m_negate;
}

// ---- address-set reference ----

CLumoFWAddrSetID::CLumoFWAddrSetID(const char* name, bool negate) : CLumoFWAddress(negate) {
  if (name == nullptr) throw CInvalidAddressException("invalid address set name");
  // This limit is what keeps the strcpy below inside the name field, so it has to stay ahead of
  // the copy. A name of exactly FW_ADDRSET_NAME_MAX characters is accepted.
  if (strlen(name) > FW_ADDRSET_NAME_MAX) throw CIDTooLongException(name);
  std::strcpy(m_id.name, name);
}

CLumoFWAddrSetID::CLumoFWAddrSetID(const FWAddress_* record) : CLumoFWAddress(record->flags & 1) {
  if (record->type != FW_ADDR_ADDRSET) throw CInvalidAddressException("invalid address type", record->type);
  m_id = record->u.addrset;
}

// A name taken from a record may fill the field with no terminator, so the length is bounded by
// the field size.
std::string CLumoFWAddrSetID::getName() const { return std::string(m_id.name, strnlen(m_id.name, sizeof m_id.name)); }

std::string CLumoFWAddrSetID::toString() const { return notPrefix() + "addrset " + getName(); }

bool CLumoFWAddrSetID::toMessage(void* buffer, unsigned length, unsigned* written) {
  FWAddress_* r;
  if (!startRecord(buffer, length, written, &r)) return false;
  r->u.addrset = m_id;
  return true;
}

bool CLumoFWAddrSetID::operator<(const CLumoFWAddress& other) const {
  if (int k = orderKind(other)) return k < 0;
  return std::memcmp(m_id.name, static_cast<const CLumoFWAddrSetID&>(other).m_id.name, sizeof m_id.name) < 0;
}

// As with the vNIC, the result tells whether the reference is negated.
bool CLumoFWAddrSetID::getAddress(FWAddrSetID_t* id) const {
  *id = m_id;
  return m_negate;
}

// ---- attribute values ----

CLumoFWAddressAttr::CLumoFWAddressAttr(const FWAddress_* record) : CLumoFWAddress(record->flags & 1), m_record(*record) {}

// Copies the payload whole, then overwrites its key and kind, so whatever the caller left in those
// two is ignored. Negation comes from the argument and not from the payload's flags.
template <int Kind>
CLumoFWAttr<Kind>::CLumoFWAttr(int key, const FWAddress_& payload, bool negate) {
  m_record = payload;
  m_record.u.attr.key = uint32_t(key);
  m_record.u.attr.kind = Kind;
  m_negate = negate;
}

template <int Kind>
int CLumoFWAttr<Kind>::getType() const {
  // Kinds 0, 1 and 2 map to their own types; the remaining instantiated kind, 5, falls through to
  // the SID type.
  return Kind == 0 ? FW_ADDR_ATTR_INT : Kind == 1 ? FW_ADDR_ATTR_UINT : Kind == 2 ? FW_ADDR_ATTR_STR : FW_ADDR_ATTR_SID;
}

template <int Kind>
std::string CLumoFWAttr<Kind>::toString() const {
  const auto& a = m_record.u.attr;
  if constexpr (Kind == 0) {
    int64_t v = int64_t(a.u.num.value);
    // The number is printed in full, while the name lookup gets only its low 32 bits.
    return notPrefix() + "int attr " + std::to_string(v) + " " + FWAttribute_APP_ID_value2str(int32_t(v));
  } else if constexpr (Kind == 1) {
    return notPrefix() + "unsigned int attr " + std::to_string(uint64_t(a.u.num.value));
  } else if constexpr (Kind == 2) {
    return notPrefix() + "str attr " + std::string(a.u.str.text, strnlen(a.u.str.text, sizeof a.u.str.text));
  } else {
    fwattr_sid sid;
    std::memcpy(&sid, a.u.sid, sizeof sid);
    // Starts as an empty string because the result of sid_bin2str is not checked and the text is
    // appended either way.
    char text[256] = "";
    sid_bin2str(&sid, text, sizeof text);
    return notPrefix() + "sid attr " + text;
  }
}

template <int Kind>
bool CLumoFWAttr<Kind>::toMessage(void* buffer, unsigned length, unsigned* written) {
  if constexpr (Kind <= 1) {
    LUMOFW_DEBUG(kLogAddress, 1, "Attribute<%s> toMessage\n", Kind == 0 ? "int" : "unsigned int");
  } else {
    LUMOFW_DEBUG(kLogAddress, 1, "Attribute<%s> toMessage\n", Kind == 2 ? "fw_str" : "fw_sid");
  }
  FWAddress_* r;
  if (!startRecord(buffer, length, written, &r)) return false;
  const auto& a = m_record.u.attr;
  // Numeric kinds copy the whole union, key and kind included; the string and SID branches copy
  // the key and the value bytes separately.
  if constexpr (Kind <= 1) {
    std::memcpy(r->u.raw, m_record.u.raw, sizeof r->u.raw);
  } else if constexpr (Kind == 2) {
    r->u.attr.key = a.key;
    std::memcpy(&r->u.attr.u, &a.u, 131);
  } else {
    r->u.attr.key = a.key;
    std::memcpy(r->u.attr.u.sid, a.u.sid, sizeof a.u.sid);
  }
  return true;
}

// The member templates are defined in this source file, so other units can link only against the
// kinds instantiated here. A new kind needs its own line.
template class CLumoFWAttr<0>;
template class CLumoFWAttr<1>;
template class CLumoFWAttr<2>;
template class CLumoFWAttr<5>;

// ---- factory ----

CLumoFWAddress* CLumoFWAddressFactory::newFromMsgBuf(const FWAddress_* r) {
  LUMOFW_DEBUG(kLogAddress, 1, "%s: address type is %s\n", __func__, AddressTypeName(r->type));
  // Each case returns an object made with new, which the caller must delete. A type without a case
  // throws, so a null from the buffer overload below means only that the buffer was too short.
  switch (r->type) {
    case FW_ADDR_ANY: return new CLumoFWAddressAny(r);
    case FW_ADDR_IPV4: return new CLumoFWAddressIPv4(r);
    case FW_ADDR_IPV6: return new CLumoFWAddressIPv6(r);
    case FW_ADDR_IPV4_RANGE: return new CLumoFWAddressIPv4Range(r);
    case FW_ADDR_IPV6_RANGE: return new CLumoFWAddressIPv6Range(r);
    case FW_ADDR_IPV4_CIDR: return new CLumoFWAddressIPv4CIDR(r);
    case FW_ADDR_IPV6_CIDR: return new CLumoFWAddressIPv6CIDR(r);
    case FW_ADDR_ETHER: return new CLumoFWAddressEther(r);
    case FW_ADDR_ETHER_MASK: return new CLumoFWAddressEtherMask(r);
    case FW_ADDR_ADDRSET: return new CLumoFWAddrSetID(r);
    case FW_ADDR_ATTR_INT: return new CLumoFWAttrInt(r);
    case FW_ADDR_ATTR_UINT: return new CLumoFWAttrUInt(r);
    case FW_ADDR_ATTR_STR: return new CLumoFWAttrStr(r);
    case FW_ADDR_ATTR_SID:
    // A SID list record is represented by the same class as a single SID.
    case FW_ADDR_SID_LIST: return new CLumoFWAttrSid(r);
    default: throw CInvalidAddressException("unknown address type", r->type);
  }
}

CLumoFWAddress* CLumoFWAddressFactory::newFromMsgBuf(const void* buffer, unsigned int length, unsigned int* used) {
  if (length < FW_ADDR_RECORD_SIZE) {
    if (used) *used = 0;
    return nullptr;
  }
  // Set before the record is interpreted, so *used holds the record size even if an unknown type
  // then throws.
  if (used) *used = FW_ADDR_RECORD_SIZE;
  // The local copy lets the buffer have any alignment. It ends with this call, so a record
  // constructor must copy what it needs and not keep the pointer.
  FWAddress_ record;
  std::memcpy(&record, buffer, sizeof record);
  return newFromMsgBuf(&record);
}

CLumoFWAddress* CLumoFWAddressFactory::newFromString(FWAddrSetType_t type, const char* text) {
  // Must come first, as the logging and strchr calls below need a real string.
  if (text == nullptr) throw CInvalidAddressException("no address text");
  switch (type) {
    case FW_ADDRSET_IP: {
      LUMOFW_DEBUG(kLogAddress, 1, "creating ip address from %s\n", text);
      const bool range = strchr(text, '-') != nullptr, prefix = strchr(text, '/') != nullptr;
      if (strchr(text, ':') != nullptr) {
        if (range) return new CLumoFWAddressIPv6Range(text, false);
        if (prefix) return new CLumoFWAddressIPv6CIDR(text, false);
        return new CLumoFWAddressIPv6(text, false);
      }
      if (range) return new CLumoFWAddressIPv4Range(text, false);
      if (prefix) return new CLumoFWAddressIPv4CIDR(text, false);
      return new CLumoFWAddressIPv4(text, false);
    }
    case FW_ADDRSET_MAC:
      LUMOFW_DEBUG(kLogAddress, 1, "creating mac address from %s\n", text);
      if (strchr(text, '/') != nullptr) return new CLumoFWAddressEtherMask(text, false);
      return new CLumoFWAddressEther(text, false);
    case FW_ADDRSET_SID: {
      LUMOFW_DEBUG(kLogAddress, 1, "creating sid address from %s\n", text);
      // Length is tested before syntax: a text of 76 characters throws CIDTooLongException, while
      // a malformed one of up to 75 throws CInvalidAddressException.
      if (strlen(text) > 75) throw CIDTooLongException(text);
      // Zeroed so that bytes the parser does not write reach the record as zeros.
      fwattr_sid sid{};
      if (!sid_str2bin(text, &sid)) throw CInvalidAddressException(text);
      FWAddress_ record{};
      record.type = FW_ADDR_ATTR_SID;
      std::memcpy(record.u.attr.u.sid, &sid, sizeof sid);
      // The constructor fills in the key and kind, so the record above needs only the SID bytes.
      return new CLumoFWAttrSid(FW_ATTR_WIN_SID, record, false);
    }
    default:
      throw CUnsupportedException("unsupported address set type", unsigned(type));
  }
}

}  // namespace LumoFirewall
