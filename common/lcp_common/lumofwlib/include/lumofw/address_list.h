// An ordered collection of addresses that is itself an address: the content
// of a new address set, written as consecutive address records.
#pragma once

#include <vector>

#include "lumofw/address.h"

namespace LumoFirewall {

class CLumoFWAddressList : public CLumoFWAddress {
 public:
  explicit CLumoFWAddressList(bool shared);
  CLumoFWAddressList(FWAddrSetID_t name, bool negated, bool shared);
  ~CLumoFWAddressList() override;
  CLumoFWAddressList(const CLumoFWAddressList&) = delete;
  CLumoFWAddressList& operator=(const CLumoFWAddressList&) = delete;

  unsigned getMsgSize() const override;
  int getType() const override { return kObjAddressList; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  bool operator<(const CLumoFWAddress& other) const override;

  // False (and a warning) for a type a list cannot hold; a non-shared list
  // owns what it accepts.
  bool addAddress(const CLumoFWAddress* address);
  size_t count() const { return m_members.size(); }
  const CLumoFWAddress* at(size_t i) const { return m_members[i]; }
  bool hasIPv6() const { return m_hasIPv6; }
  const FWAddrSetID_t& name() const { return m_name; }

 protected:
  // Builds the members from records; types outside `accepts` are refused.
  void fromRecords(const FWAddress_* records, unsigned int count, bool (*accepts)(int type));
  std::string listText(const char* prefix) const;

 private:
  std::vector<const CLumoFWAddress*> m_members;
  std::vector<const CLumoFWAddress*> m_own;
  FWAddrSetID_t m_name{};
  bool m_hasIPv6 = false;
  bool m_shared;
};

class CLumoFWAddressIPList : public CLumoFWAddressList {
 public:
  CLumoFWAddressIPList(FWAddrSetID_t name, const FWAddress_* records, unsigned int count);
  int getType() const override { return FW_ADDR_IP_LIST; }
  std::string toString() const override { return listText("ip "); }
};

class CLumoFWAddressMACList : public CLumoFWAddressList {
 public:
  CLumoFWAddressMACList(FWAddrSetID_t name, const FWAddress_* records, unsigned int count);
  int getType() const override { return FW_ADDR_MAC_LIST; }
  std::string toString() const override { return listText("mac "); }
};

class CLumoFWAddressSIDList : public CLumoFWAddressList {
 public:
  CLumoFWAddressSIDList(FWAddrSetID_t name, const FWAddress_* records, unsigned int count);
  int getType() const override { return FW_ADDR_SID_LIST; }
  std::string toString() const override { return listText("sid "); }
};

class CLumoFWAddressListFactory {
 public:
  enum { kIP = 1, kMAC = 2, kSID = 15 };
  static CLumoFWAddressList* newFromArray(int kind, FWAddrSetID_t name, const FWAddress_* records, unsigned int count);
};

}  // namespace LumoFirewall
