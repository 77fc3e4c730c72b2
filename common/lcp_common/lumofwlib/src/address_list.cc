#define LUMOFW_UNIT "LumoFWAddressList"
#include "lumofw/address_list.h"

#include <cstring>
#include <memory>

#include "lumofw/exceptions.h"
#include "lumofw/log.h"

namespace LumoFirewall {

namespace {

bool IsIPv6(int type) { return type == FW_ADDR_IPV6 || type == FW_ADDR_IPV6_RANGE || type == FW_ADDR_IPV6_CIDR; }

bool ListAccepts(int type) {
  return (type >= FW_ADDR_ANY && type <= FW_ADDR_ETHER_MASK) || type == FW_ADDR_ATTR_INT ||
         type == FW_ADDR_ATTR_STR || type == FW_ADDR_ATTR_SID;
}

}  // namespace

CLumoFWAddressList::CLumoFWAddressList(bool shared) : CLumoFWAddress(false), m_shared(shared) {}

CLumoFWAddressList::CLumoFWAddressList(FWAddrSetID_t name, bool negated, bool shared)
    : CLumoFWAddress(negated), m_name(name), m_shared(shared) {}

CLumoFWAddressList::~CLumoFWAddressList() {
  if (m_shared) {
    for (const CLumoFWAddress* a : m_own) delete a;
  } else {
    for (const CLumoFWAddress* a : m_members) delete a;
  }
}

unsigned CLumoFWAddressList::getMsgSize() const {
  uint64_t size = uint64_t(FW_ADDR_RECORD_SIZE) * m_members.size();
  if (size > UINT32_MAX) throw CIntegerOverflowException("too many addresses", long(m_members.size()));
  return unsigned(size);
}

bool CLumoFWAddressList::toMessage(void* buffer, unsigned length, unsigned* written) {
  if (length < getMsgSize()) return false;
  *written = 0;
  auto* at = static_cast<uint8_t*>(buffer);
  for (const CLumoFWAddress* a : m_members) {
    unsigned n = 0;
    if (!const_cast<CLumoFWAddress*>(a)->toMessage(at + *written, length - *written, &n)) return false;
    *written += n;
  }
  return true;
}

std::string CLumoFWAddressList::listText(const char* prefix) const {
  std::string out = notPrefix() + (prefix ? prefix : "") + "{" +
                    std::string(m_name.name, strnlen(m_name.name, sizeof m_name.name));
  for (size_t i = 0; i < m_members.size(); ++i) out += (i ? ", " : "") + m_members[i]->toString();
  return out + "}";
}

std::string CLumoFWAddressList::toString() const {
  std::string out = "{" + std::string(m_name.name, strnlen(m_name.name, sizeof m_name.name));
  for (size_t i = 0; i < m_members.size(); ++i) out += (i ? ", " : "") + m_members[i]->toString();
  return out + "}";
}

bool CLumoFWAddressList::operator<(const CLumoFWAddress& other) const {
  if (getType() != other.getType()) return getType() < other.getType();
  throw CInvalidAddressException("compare address two sets");
}

bool CLumoFWAddressList::addAddress(const CLumoFWAddress* address) {
  const int type = address->getType();
  if (!ListAccepts(type)) {
    LUMOFW_LOG(kLogWarning, "cannot add address of unsupported type %d\n", type);
    return false;
  }
  if (IsIPv6(type)) m_hasIPv6 = true;
  if (type == FW_ADDR_IPV4_CIDR) {
    in_addr a;
    unsigned char prefix = 0;
    static_cast<const CLumoFWAddressIPv4CIDR*>(address)->getAddress(&a, &prefix);
    if (prefix == 0) {
      // The firewall module takes no zero-length prefix: two halves cover it.
      LUMOFW_LOG(kLogWarning, "handling 0 prefix ip cidr\n");
      auto low = std::make_unique<CLumoFWAddressIPv4CIDR>("0.0.0.0/1", false);
      auto high = std::make_unique<CLumoFWAddressIPv4CIDR>("128.0.0.0/1", false);
      m_own.reserve(m_own.size() + 2);
      m_members.reserve(m_members.size() + 2);
      m_members.push_back(low.get());
      m_own.push_back(low.release());
      m_members.push_back(high.get());
      m_own.push_back(high.release());
      if (!m_shared) delete address;
      return true;
    }
  }
  m_members.push_back(address);
  return true;
}

void CLumoFWAddressList::fromRecords(const FWAddress_* records, unsigned int count, bool (*accepts)(int type)) {
  const auto* at = reinterpret_cast<const uint8_t*>(records);
  uint64_t remaining = uint64_t(count) * FW_ADDR_RECORD_SIZE;
  for (unsigned i = 0; i < count; ++i) {
    unsigned used = 0;
    std::unique_ptr<CLumoFWAddress> a(
        CLumoFWAddressFactory::newFromMsgBuf(at, unsigned(std::min<uint64_t>(remaining, UINT32_MAX)), &used));
    if (!a) break;
    if (!accepts(a->getType())) throw CInvalidAddressException(a->toString());
    if (IsIPv6(a->getType())) m_hasIPv6 = true;
    m_members.push_back(a.release());
    at += used;
    remaining -= used;
  }
}

CLumoFWAddressIPList::CLumoFWAddressIPList(FWAddrSetID_t name, const FWAddress_* records, unsigned int count)
    : CLumoFWAddressList(name, false, false) {
  fromRecords(records, count, [](int t) { return t >= FW_ADDR_ANY && t <= FW_ADDR_IPV6_CIDR; });
}

CLumoFWAddressMACList::CLumoFWAddressMACList(FWAddrSetID_t name, const FWAddress_* records, unsigned int count)
    : CLumoFWAddressList(name, false, false) {
  fromRecords(records, count, [](int t) { return t == FW_ADDR_ETHER; });
}

CLumoFWAddressSIDList::CLumoFWAddressSIDList(FWAddrSetID_t name, const FWAddress_* records, unsigned int count)
    : CLumoFWAddressList(name, false, false) {
  fromRecords(records, count, [](int t) { return t == FW_ADDR_ATTR_SID; });
}

CLumoFWAddressList* CLumoFWAddressListFactory::newFromArray(int kind, FWAddrSetID_t name, const FWAddress_* records,
                                                            unsigned int count) {
  switch (kind) {
    case kIP: return new CLumoFWAddressIPList(name, records, count);
    case kMAC: return new CLumoFWAddressMACList(name, records, count);
    case kSID: return new CLumoFWAddressSIDList(name, records, count);
    default: throw CInvalidAddressException("unknown address type", kind);
  }
}

}  // namespace LumoFirewall
