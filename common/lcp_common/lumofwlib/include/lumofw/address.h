// Addresses a rule or an address set holds, each written as the 144-byte
// address record (fw_records.h). Objects are immutable once built; every
// address but the wildcard carries a negation flag.
#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>

#include "lumofw/fw_records.h"
#include "lumofw/object.h"

namespace LumoFirewall {

// Models the addresses of rules and address sets as one class per kind, all behind CLumoFWAddress.
// CLumoFWAddressFactory turns a received record or a text into the matching object, and callers
// then work through the base: getType() names the kind by these codes, toString() prints it,
// toMessage() writes the record back. Ordering starts with type and negation, through orderKind,
// before a class compares its own values. The codes are part of the record, so a change to a
// number changes what is exchanged and not just this enum.
enum FWAddressType : int {
  FW_ADDR_ANY = 0,
  FW_ADDR_IPV4 = 1,
  FW_ADDR_IPV6 = 2,
  FW_ADDR_IPV4_RANGE = 3,
  FW_ADDR_IPV6_RANGE = 4,
  FW_ADDR_IPV4_CIDR = 5,
  FW_ADDR_IPV6_CIDR = 6,
  FW_ADDR_ETHER = 7,
  FW_ADDR_ETHER_RANGE = 8,
  FW_ADDR_ETHER_MASK = 9,
  FW_ADDR_VNIC = 10,
  FW_ADDR_ADDRSET = 11,
  FW_ADDR_ATTR_INT = 12,
  FW_ADDR_ATTR_UINT = 13,
  FW_ADDR_ATTR_STR = 14,
  FW_ADDR_ATTR_SID = 15,
  FW_ADDR_IP_LIST = 16,
  FW_ADDR_MAC_LIST = 17,
  FW_ADDR_SID_LIST = 18,
};

typedef uint32_t FWAddrSetType_t;
// The maximum equals the last type, so it is an inclusive bound. The value 3 has no name here,
// which means that a range check from 1 to 5 alone still lets an unnamed type through.
enum { FW_ADDRSET_IP = 1, FW_ADDRSET_MAC = 2, FW_ADDRSET_ATTR = 4, FW_ADDRSET_SID = 5, FW_ADDRSET_TYPE_MAX = 5 };

// A struct around the array lets a MAC be passed, copied and assigned by value, which a bare array
// does not allow.
struct fw_ether_ {
  uint8_t octet[6];
};

const char* AddressTypeName(int type);
FWAddrSetType_t addr_type_to_addrset_type(unsigned short addressType);

class CLumoFWAddress : public ILumoFWObject {
 public:
  // The size is the same for every kind, however short its value, so room for ten addresses is 10
  // times 144, or 1440 bytes, without asking what they are.
  unsigned getMsgSize() const override { return FW_ADDR_RECORD_SIZE; }
  // These questions default to no and each class answers yes only where it applies. The IP classes
  // answer to both the general question and the one for their version. A virtual NIC and the
  // wildcard answer no to all of them, so an address that is neither IP nor MAC is not necessarily
  // a container.
  virtual bool isIPAddress() const { return false; }
  virtual bool isMACAddress() const { return false; }
  virtual bool isContainer() const { return false; }
  virtual bool isIPv4Address() const { return false; }
  virtual bool isIPv6Address() const { return false; }
  // Only CLumoFWAddrSetID overrides this. Attributes also call themselves containers but keep the
  // empty name, so check for it even after isContainer() said yes.
  virtual std::string getName() const { return ""; }
  // By type, the plain one first, then within the class.
  virtual bool operator<(const CLumoFWAddress& other) const = 0;

  bool negated() const { return m_negate; }
  // The one change possible after construction. Negation takes part in the ordering, so do not
  // flip it while the object sits in a sorted container, or later searches there can miss it.
  void setNegate(bool negate) { m_negate = negate; }

 protected:
  explicit CLumoFWAddress(bool negate) : m_negate(negate) {}
  // The type, the flags and zeros; false when the room is short.
  bool startRecord(void* buffer, unsigned length, unsigned* written, FWAddress_** record) const;
  // Ends in a space so that it can go straight in front of the address text.
  std::string notPrefix() const { return m_negate ? "not " : ""; }
  // Order by type and negation: -1 less, 1 greater, 0 same kind.
  int orderKind(const CLumoFWAddress& other) const;
  bool m_negate;
};

class CLumoFWAddressAny : public CLumoFWAddress {
 public:
  CLumoFWAddressAny() : CLumoFWAddress(false) {}
  // The record is not looked at, so a negation flag set in it is dropped: a wildcard read from a
  // message always starts out plain.
  explicit CLumoFWAddressAny(const FWAddress_*) : CLumoFWAddress(false) {}
  int getType() const override { return FW_ADDR_ANY; }
  std::string toString() const override { return "any"; }
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  // There is no value to compare, so of two plain wildcards neither is less and a sorted set keeps
  // just one.
  bool operator<(const CLumoFWAddress& other) const override { return orderKind(other) < 0; }
};

class CLumoFWAddressIPv4 : public CLumoFWAddress {
 public:
  CLumoFWAddressIPv4(const char* text, bool negate);
  CLumoFWAddressIPv4(in_addr address, bool negate) : CLumoFWAddress(negate), m_addr(address) {}
  explicit CLumoFWAddressIPv4(const FWAddress_* record);
  int getType() const override { return FW_ADDR_IPV4; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  bool isIPAddress() const override { return true; }
  bool isIPv4Address() const override { return true; }
  bool operator<(const CLumoFWAddress& other) const override;
  bool getAddress(in_addr* address) const;

 private:
  in_addr m_addr{};
};

class CLumoFWAddressIPv4CIDR : public CLumoFWAddress {
 public:
  CLumoFWAddressIPv4CIDR(const char* text, bool negate);
  CLumoFWAddressIPv4CIDR(in_addr address, unsigned char prefix, bool negate);
  explicit CLumoFWAddressIPv4CIDR(const FWAddress_* record);
  int getType() const override { return FW_ADDR_IPV4_CIDR; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  bool isIPAddress() const override { return true; }
  bool isIPv4Address() const override { return true; }
  bool operator<(const CLumoFWAddress& other) const override;
  bool getAddress(in_addr* address, unsigned char* prefix) const;
  bool getAddress(in_addr* address, unsigned char* prefix, in_addr* mask) const;

 private:
  void setPrefix(unsigned prefix);
  in_addr m_addr{};
  unsigned char m_prefix = 0;
  in_addr m_mask{};
};

class CLumoFWAddressIPv4Range : public CLumoFWAddress {
 public:
  CLumoFWAddressIPv4Range(const char* text, bool negate);
  CLumoFWAddressIPv4Range(in_addr start, in_addr end, bool negate);
  explicit CLumoFWAddressIPv4Range(const FWAddress_* record);
  int getType() const override { return FW_ADDR_IPV4_RANGE; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  bool isIPAddress() const override { return true; }
  bool isIPv4Address() const override { return true; }
  bool operator<(const CLumoFWAddress& other) const override;
  bool getAddress(in_addr* start, in_addr* end) const;

 private:
  // Being const, this can judge the two ends but not swap them into order.
  void check() const;
  in_addr m_start{}, m_end{};
};

class CLumoFWAddressIPv6 : public CLumoFWAddress {
 public:
  CLumoFWAddressIPv6(const char* text, bool negate);
  CLumoFWAddressIPv6(in6_addr address, bool negate) : CLumoFWAddress(negate), m_addr(address) {}
  explicit CLumoFWAddressIPv6(const FWAddress_* record);
  int getType() const override { return FW_ADDR_IPV6; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  bool isIPAddress() const override { return true; }
  bool isIPv6Address() const override { return true; }
  bool operator<(const CLumoFWAddress& other) const override;
  bool getAddress(in6_addr* address) const;

 private:
  in6_addr m_addr{};
};

class CLumoFWAddressIPv6CIDR : public CLumoFWAddress {
 public:
  CLumoFWAddressIPv6CIDR(const char* text, bool negate);
  CLumoFWAddressIPv6CIDR(in6_addr address, unsigned char prefix, bool negate);
  explicit CLumoFWAddressIPv6CIDR(const FWAddress_* record);
  int getType() const override { return FW_ADDR_IPV6_CIDR; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  bool isIPAddress() const override { return true; }
  bool isIPv6Address() const override { return true; }
  bool operator<(const CLumoFWAddress& other) const override;
  bool getAddress(in6_addr* address, unsigned char* prefix) const;
  bool getAddress(in6_addr* address, unsigned char* prefix, in6_addr* mask) const;

 private:
  void setPrefix(unsigned prefix);
  in6_addr m_addr{};
  unsigned char m_prefix = 0;
  // The same pairing as for IPv4, over 16 bytes: /64 goes with ffff:ffff:ffff:ffff::.
  in6_addr m_mask{};
};

class CLumoFWAddressIPv6Range : public CLumoFWAddress {
 public:
  CLumoFWAddressIPv6Range(const char* text, bool negate);
  CLumoFWAddressIPv6Range(in6_addr start, in6_addr end, bool negate);
  explicit CLumoFWAddressIPv6Range(const FWAddress_* record);
  int getType() const override { return FW_ADDR_IPV6_RANGE; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  bool isIPAddress() const override { return true; }
  bool isIPv6Address() const override { return true; }
  bool operator<(const CLumoFWAddress& other) const override;
  bool getAddress(in6_addr* start, in6_addr* end) const;

 private:
  void check() const;
  // The bytes run from most to least significant, so unlike the IPv4 ends these can be compared
  // byte by byte with no conversion.
  in6_addr m_start{}, m_end{};
};

class CLumoFWAddressEther : public CLumoFWAddress {
 public:
  CLumoFWAddressEther(const char* text, bool negate);
  CLumoFWAddressEther(fw_ether_ address, bool negate) : CLumoFWAddress(negate), m_addr(address) {}
  explicit CLumoFWAddressEther(const FWAddress_* record);
  int getType() const override { return FW_ADDR_ETHER; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  bool isMACAddress() const override { return true; }
  bool operator<(const CLumoFWAddress& other) const override;
  bool getAddress(fw_ether_* address) const;

 private:
  fw_ether_ m_addr{};
};

// A MAC with a mask (type 9) or a MAC range (type 8): two MACs each.
class CLumoFWAddressEtherPair : public CLumoFWAddress {
 public:
  // One writer serves both kinds, since both carry two MACs; the type code is what tells a reader
  // of the record whether the second is a mask or an end.
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  bool isMACAddress() const override { return true; }
  bool operator<(const CLumoFWAddress& other) const override;
  bool getAddress(fw_ether_* first, fw_ether_* second) const;

 protected:
  CLumoFWAddressEtherPair(fw_ether_ first, fw_ether_ second, bool negate)
      : CLumoFWAddress(negate), m_first(first), m_second(second) {}
  // Takes no negation, so a derived class that is given one has to set m_negate itself.
  CLumoFWAddressEtherPair(const char* text, char sep);
  explicit CLumoFWAddressEtherPair(const FWAddress_* record);
  std::string pairText(char sep) const;
  // The second MAC is a mask in CLumoFWAddressEtherMask and the last address in
  // CLumoFWAddressEtherRange. Callers of getAddress() need getType() to know which they got.
  fw_ether_ m_first{}, m_second{};
};

class CLumoFWAddressEtherMask : public CLumoFWAddressEtherPair {
 public:
  CLumoFWAddressEtherMask(const char* text, bool negate);
  // Any two MACs can form an address and a mask, so this just passes them on, whereas the range
  // class has a check() for its ends.
  CLumoFWAddressEtherMask(fw_ether_ address, fw_ether_ mask, bool negate)
      : CLumoFWAddressEtherPair(address, mask, negate) {}
  explicit CLumoFWAddressEtherMask(const FWAddress_* record) : CLumoFWAddressEtherPair(record) {}
  int getType() const override { return FW_ADDR_ETHER_MASK; }
  std::string toString() const override { return pairText('/'); }
};

class CLumoFWAddressEtherRange : public CLumoFWAddressEtherPair {
 public:
  CLumoFWAddressEtherRange(const char* text, bool negate);
  CLumoFWAddressEtherRange(fw_ether_ start, fw_ether_ end, bool negate);
  explicit CLumoFWAddressEtherRange(const FWAddress_* record);
  int getType() const override { return FW_ADDR_ETHER_RANGE; }
  std::string toString() const override { return pairText('-'); }

 private:
  void check() const;
};

class CLumoFWAddressVNic : public CLumoFWAddress {
 public:
  CLumoFWAddressVNic(const char* uuidText, unsigned int index, bool negate);
  // Takes the whole identity from one text. Beware of leaving out the last argument of the form
  // above: with a text and the number 3 alone, this constructor is chosen and the 3 becomes a true
  // negation flag.
  CLumoFWAddressVNic(const char* vnicText, bool negate);
  // The pointer type decides the reading: unsigned char means 16 raw bytes, plain char means text
  // to parse. The raw form has no length, so the caller must supply all 16.
  CLumoFWAddressVNic(const unsigned char* uuid16, unsigned int index, bool negate);
  explicit CLumoFWAddressVNic(const FWAddress_* record);
  int getType() const override { return FW_ADDR_VNIC; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  bool operator<(const CLumoFWAddress& other) const override;
  bool getAddress(unsigned char* uuid16, unsigned int* index) const;

 private:
  uint8_t m_uuid[16] = {};
  uint32_t m_index = 0;
};

class CLumoFWAddrSetID : public CLumoFWAddress {
 public:
  CLumoFWAddrSetID(const char* name, bool negate);
  CLumoFWAddrSetID(FWAddrSetID_t id, bool negate) : CLumoFWAddress(negate), m_id(id) {}
  explicit CLumoFWAddrSetID(const FWAddress_* record);
  int getType() const override { return FW_ADDR_ADDRSET; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  bool isContainer() const override { return true; }
  // No name is stored in the object, which holds only the id, so the name has to be derived from
  // that.
  std::string getName() const override;
  bool operator<(const CLumoFWAddress& other) const override;
  bool getAddress(FWAddrSetID_t* id) const;

 private:
  FWAddrSetID_t m_id{};
};

// An attribute value as an address: the 139 bytes after the record's fourth
// byte, held as received. The bare class writes nothing.
class CLumoFWAddressAttr : public CLumoFWAddress {
 public:
  explicit CLumoFWAddressAttr(const FWAddress_* record);
  // The bare class reports the wildcard's code, so getType() cannot tell the two apart;
  // isContainer() can, being true here and false for the wildcard.
  int getType() const override { return FW_ADDR_ANY; }
  std::string toString() const override { return ""; }
  bool toMessage(void*, unsigned, unsigned*) override { return false; }
  bool isContainer() const override { return true; }
  bool operator<(const CLumoFWAddress& other) const override { return orderKind(other) < 0; }

 protected:
  // Leaves the record zeroed and the negation off, so a derived constructor that uses it must fill
  // in both.
  CLumoFWAddressAttr() : CLumoFWAddress(false) {}
  FWAddress_ m_record{};
};

// Kind is the attribute's value kind, not its address type. The address types are 12 to 15, and 12
// + Kind would fit only kinds 0 to 2: kind 5 would give 17, the code of a MAC list. Several
// members are only declared here, so a new Kind also needs an instantiation where their bodies
// are.
template <int Kind>
class CLumoFWAttr : public CLumoFWAddressAttr {
 public:
  explicit CLumoFWAttr(const FWAddress_* record) : CLumoFWAddressAttr(record) {}
  CLumoFWAttr(int key, const FWAddress_& payload, bool negate);
  // The value written as text; refused text throws CInvalidAddressException
  // (numbers) or CIDTooLongException (texts).
  CLumoFWAttr(int key, const char* text, bool negate);
  int getType() const override;
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
};

using CLumoFWAttrInt = CLumoFWAttr<0>;
using CLumoFWAttrUInt = CLumoFWAttr<1>;
using CLumoFWAttrStr = CLumoFWAttr<2>;
using CLumoFWAttrSid = CLumoFWAttr<5>;

// Hands out plain pointers that the caller must delete. A caller should be ready for both a null
// result and a CLumoFWException on refused input.
class CLumoFWAddressFactory {
 public:
  // Takes no length, so the caller must already know that a whole record of 144 bytes is there;
  // the form below is the one for a buffer of unknown size.
  static CLumoFWAddress* newFromMsgBuf(const FWAddress_* record);
  // Null (0 used) when fewer than 144 bytes are given.
  static CLumoFWAddress* newFromMsgBuf(const void* buffer, unsigned int length, unsigned int* used);
  // The set type is a plain 32-bit number, so the compiler accepts values that no enumerator
  // names, such as 0 or 3.
  static CLumoFWAddress* newFromString(FWAddrSetType_t type, const char* text);
};

}  // namespace LumoFirewall
