/*
 * Converts container messages into the rule library's address and attribute objects and keeps them
 * by container id. A container is filled in one pass over its message: addresses, SIDs and context
 * attributes are made at once, while time values are gathered and made last, when the zone is
 * known. The containers own their objects, and the table's collectors hand out plain pointers to
 * them, which hold only until that container is cleared, rebuilt or replaced. Input that cannot be
 * converted ends the build with a library exception.
 */
#include "agents/config/dfw/dfw_container.h"

#include <arpa/inet.h>

#include <cstring>

#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_text.h"
#include "lumofw/exceptions.h"

namespace CfgAgent {

namespace {

namespace lf = LumoFirewall;
namespace fw = talvor::ozn::firewall;

constexpr size_t kIpv6Bytes = 16;
constexpr lf::FwAttrOperator kOperator = 0;

// A UUID counts only with both halves set, because an unset half would silently read as 0.
template <class Id>
bool Given(bool present, const Id& id) {
  return present && id.has_left() && id.has_right();
}

std::unique_ptr<lf::CLumoFWAddress> IpAddress(const talvor::ozn::IpPrefixMsg& entry) {
  const bool cidr = entry.has_prefix_length();
  const auto prefix = static_cast<unsigned char>(entry.prefix_length());
  if (entry.has_ipv4()) {
    const in_addr address{htonl(entry.ipv4())};
    if (cidr) return std::make_unique<lf::CLumoFWAddressIPv4CIDR>(address, prefix, false);
    return std::make_unique<lf::CLumoFWAddressIPv4>(address, false);
  }
  // Neither form: a short address must not be read past its end.
  if (entry.ipv6().size() != kIpv6Bytes) throw lf::CInvalidAttrValue("ip_address: neither ipv4 nor 16 ipv6 bytes");
  in6_addr address;
  std::memcpy(&address, entry.ipv6().data(), kIpv6Bytes);
  if (cidr) return std::make_unique<lf::CLumoFWAddressIPv6CIDR>(address, prefix, false);
  return std::make_unique<lf::CLumoFWAddressIPv6>(address, false);
}

std::unique_ptr<lf::CLumoFWL7Attribute> ContextAttribute(const std::string& keyText, const lf::_FWAttrKey& key,
                                                          const fw::LcpContextAttributeValueMsg& value) {
  const auto id = static_cast<lf::FWAttrKeyID>(key.keyID);
  // The value type the library gives for the key decides which field must be set; the field's
  // presence is checked first, since an unset one would pass as 0 or an empty text. The UUID form
  // needs both the text and the UUID.
  switch (key.valueType) {
    case lf::FW_ATTR_VALUE_UINT:
      if (!value.has_int_value()) throw lf::CInvalidAttrValue(keyText);
      return std::make_unique<lf::CLumoFWL7Attribute>(id, static_cast<unsigned long>(value.int_value()), kOperator);
    case lf::FW_ATTR_VALUE_EINT:
      if (!value.has_str_value()) throw lf::CInvalidAttrValue(keyText);
      return std::make_unique<lf::CLumoFWL7Attribute>(id, value.str_value(), kOperator);
    case lf::FW_ATTR_VALUE_UUID_STR:
      if (!value.has_str_value() || !Given(value.has_uuid(), value.uuid())) throw lf::CInvalidAttrValue(keyText);
      return std::make_unique<lf::CLumoFWL7Attribute>(id, static_cast<unsigned long>(value.uuid().left()),
                                                      static_cast<unsigned long>(value.uuid().right()),
                                                      value.str_value(), kOperator);
    default:
      // SIDs come in the container's own list, never as attributes.
      throw lf::CInvalidAttrKey(keyText);
  }
}

}  // namespace

DfwContainer::DfwContainer(const fw::LcpFirewallMsg& message) { build(message); }

void DfwContainer::clear() {
  macAddresses.clear();
  ipAddresses.clear();
  attributes.clear();
  name.clear();
}

void DfwContainer::build(const fw::LcpFirewallMsg& message) {
  // Emptied first, so a rebuild leaves nothing of the previous message. When a later step throws,
  // what was added until then stays in the container; in the constructor the exception means that
  // no object comes into being.
  clear();
  const fw::LcpContainerMsg& container = message.container();
  name = UuidToText(container.id().left(), container.id().right());
  try {
    addIpAddresses(container);
    addMacAddresses(container);
    addSids(container);
    TimeValues times;
    for (const auto& entry : container.attributes()) addAttribute(entry, times);
    // Has to follow the loop over all attributes, as the zone's entry may come after the times it
    // applies to.
    if (!times.empty()) addTimeAttributes(times);
  } catch (const lf::CLumoFWException& e) {
    DFW_LOG(LEVEL_ERROR, "dfw:  %1", e.what()).tag("errorCode:LCP01160");
    throw;
  }
  DFW_LOG(LEVEL_TRACE, "dfw: container %1 has %2 ip addresses %3 mac addressesand %4 attributes", name,
          ipAddresses.size(), macAddresses.size(), attributes.size());
}

void DfwContainer::addIpAddresses(const fw::LcpContainerMsg& container) {
  for (const auto& entry : container.ip_address()) {
    auto address = IpAddress(entry);
    DFW_LOG(LEVEL_TRACE, address->isIPv4Address() ? "dfw:     ip4 %1" : "dfw:     ip6 %1", address->toString());
    // The set orders its owning pointers by address, not by value: equal entries in a message are
    // both kept, and iteration need not follow the message's order.
    ipAddresses.insert(std::move(address));
  }
}

void DfwContainer::addMacAddresses(const fw::LcpContainerMsg& container) {
  for (const auto& entry : container.mac_address()) {
    lf::fw_ether_ ether;
    // The MAC is a number with its first octet in bits 40 to 47: 0x001122334455 gives octet[0] =
    // 0x00 by a shift of 40 and octet[5] = 0x55 by a shift of 0.
    for (int i = 0; i < 6; ++i) ether.octet[i] = static_cast<uint8_t>(entry.mac() >> (40 - 8 * i));
    auto address = std::make_unique<lf::CLumoFWAddressEther>(ether, false);
    DFW_LOG(LEVEL_TRACE, "dfw:     mac %1", address->toString());
    macAddresses.insert(std::move(address));
  }
}

void DfwContainer::addSids(const fw::LcpContainerMsg& container) {
  for (const std::string& sid : container.sid()) {
    insertAttribute(std::make_unique<Attribute>(lf::FW_ATTR_WIN_SID, sid, kOperator), "dfw: adding attribute %1");
  }
}

void DfwContainer::addAttribute(const fw::LcpSingleAttrKeyValueMsg& entry, TimeValues& times) {
  // The key text is looked up in the library, and an unknown key or a missing value rejects the
  // whole container, not just this entry.
  const std::string& keyText = entry.context_attribute_key();
  const lf::_FWAttrKey* key = lf::str2attrkey(keyText);
  if (key == nullptr) throw lf::CInvalidAttrKey(keyText);
  if (!entry.has_value()) throw lf::CInvalidAttrValue(keyText);
  if (IsTimeBasedAttrKey(*key)) {
    // Made once the container's zone is known.
    if (!entry.value().has_str_value()) throw lf::CInvalidAttrValue(keyText);
    times[key->keyID].push_back(entry.value().str_value());
    return;
  }
  insertAttribute(ContextAttribute(keyText, *key, entry.value()), "dfw: adding attribute %1");
}

void DfwContainer::addTimeAttributes(TimeValues& times) {
  normaliseTimeValues(times);
  // front() needs at least one zone value, so the values are normalised before this line. The zone
  // itself makes no attribute and is skipped below; it goes into every other one, so two intervals
  // give two attributes with the same zone.
  const std::string zone = times[lf::FW_ATTR_TB_TZ_ID].front();
  for (const auto& [key, values] : times) {
    if (key == lf::FW_ATTR_TB_TZ_ID) continue;
    const std::string keyName = lf::dpID2str(key);
    for (const std::string& value : values) {
      auto attribute = makeTimeAttribute(keyName, value, zone);
      if (attribute == nullptr) throw lf::CInvalidAttrValue(keyName);
      insertAttribute(std::move(attribute), "dfw: adding time based attribute %1");
    }
  }
}

void DfwContainer::insertAttribute(std::unique_ptr<Attribute> attribute, const char* line) {
  // Logged before the move, which leaves the pointer null. The line passed in must have a %1 for
  // the attribute's text.
  DFW_LOG(LEVEL_TRACE, line, attribute->toString());
  attributes.insert(std::move(attribute));
}

void DfwContainer::getAddresses(std::vector<Address*>& out) const {
  for (const auto& address : ipAddresses) out.push_back(address.get());
  for (const auto& address : macAddresses) out.push_back(address.get());
}

// The set removes repeated pointers only: a container added twice counts once, but equal addresses
// from two containers remain two entries.
void DfwContainer::addAddressesTo(std::set<Address*>& out) const {
  for (const auto& address : ipAddresses) out.insert(address.get());
  for (const auto& address : macAddresses) out.insert(address.get());
}

void DfwContainer::addAttributesTo(std::set<Attribute*>& out) const {
  for (const auto& attribute : attributes) out.insert(attribute.get());
}

bool DfwContainerTable::addContainer(const fw::LcpFirewallMsg& message) {
  // Built before the map is touched, so an exception keeps the earlier record of this id. On
  // success the assignment destroys that record, and pointers taken from it dangle. Failure is
  // told by the exception alone, as the only return is true.
  auto container = std::make_unique<DfwContainer>(message);
  const auto& id = message.container().id();
  containers[MakeContainerId(id.left(), id.right())] = std::move(container);
  return true;
}

bool DfwContainerTable::findContainer(uint64_t left, uint64_t right, DfwContainer*& out) const {
  auto it = containers.find(MakeContainerId(left, right));
  out = it == containers.end() ? nullptr : it->second.get();
  return out != nullptr;
}

// Applies `add` to each container found and goes on past missing ids, so a rule keeps the members
// that are known.
template <class Add>
bool DfwContainerTable::collect(const std::set<ContainerId>& ids, Add add) const {
  size_t missing = 0;
  for (const ContainerId& id : ids) {
    auto it = containers.find(id);
    if (it == containers.end()) {
      DFW_LOG(LEVEL_WARN, "dfw: cannot find container %1 which is used by a rule", ContainerIdText(id));
      ++missing;
      continue;
    }
    add(*it->second);
  }
  // With three ids, one missing gives 1 < 3, true, and three missing gives 3 < 3, false. An empty
  // id set gives 0 < 0 and is false too.
  return missing < ids.size();
}

bool DfwContainerTable::collectAddresses(const std::set<ContainerId>& ids,
                                         std::set<DfwContainer::Address*>& out) const {
  return collect(ids, [&out](const DfwContainer& container) { container.addAddressesTo(out); });
}

bool DfwContainerTable::collectAttributes(const std::set<ContainerId>& ids,
                                          std::set<DfwContainer::Attribute*>& out) const {
  return collect(ids, [&out](const DfwContainer& container) { container.addAttributesTo(out); });
}

bool DfwContainerTable::findAttributes(uint64_t left, uint64_t right,
                                       std::set<DfwContainer::Attribute*>& out) const {
  DfwContainer* container = nullptr;
  if (!findContainer(left, right, container)) return false;
  container->addAttributesTo(out);
  // True means that the container exists, even when it has no attributes to add.
  return true;
}

// Composites refer to containers by id, so both are emptied together; pointers collected earlier
// are invalid afterwards.
void DfwContainerTable::clear() {
  containers.clear();
  composites.clear();
}

}  // namespace CfgAgent
