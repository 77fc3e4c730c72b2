// What a rule's conversion needs of the object cache's containers: the
// members of the containers it names, and the registry of the composite
// containers that stand for a union of containers and literal addresses.
// The container table offers both; rules see them only through this.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <string>

#include "talvor/ozn/firewall/firewall_lcp.pb.h"

namespace LumoFirewall {
class CLumoFWAddress;
class CLumoFWL7Attribute;
}  // namespace LumoFirewall

namespace CfgAgent {

// A container id: the store id's left word then its right word, each least
// significant byte first; ordered as unsigned bytes.
using ContainerId = std::array<uint8_t, 16>;
using DfwContainerId = ContainerId;
ContainerId MakeContainerId(uint64_t left, uint64_t right);
// The UUID text of the store id the container id was made from.
std::string ContainerIdText(const ContainerId& id);
using DfwContainerIds = std::set<DfwContainerId>;
using DfwAddressSet = std::set<LumoFirewall::CLumoFWAddress*>;
using DfwAttributeSet = std::set<LumoFirewall::CLumoFWL7Attribute*>;

class DfwCompositeRegistry {
 public:
  virtual ~DfwCompositeRegistry() = default;
  // True when a new composite was registered under `name`; false when an
  // equal one exists, whose name is then in `existing`.
  virtual bool matchOrCreateAddressSpec(const std::string& name, const talvor::ozn::firewall::LcpAddressSpecMsg& match,
                                        std::string& existing) = 0;
  virtual bool matchOrCreateExtendedSource(const std::string& name,
                                           const talvor::ozn::firewall::ExtendedSourceSpecMsg& match,
                                           std::string& existing) = 0;
};

// The members handed out stay owned by the containers, and valid until the
// table is cleared or the container replaced.
class DfwRuleContainers {
 public:
  virtual ~DfwRuleContainers() = default;
  // False when the table has no container of that id.
  virtual bool findAttributes(uint64_t left, uint64_t right, DfwAttributeSet& attributes) const = 0;
  // The members of the named containers; false when none of them is known.
  virtual bool collectAddresses(const DfwContainerIds& ids, DfwAddressSet& addresses) const = 0;
  virtual bool collectAttributes(const DfwContainerIds& ids, DfwAttributeSet& attributes) const = 0;
  virtual DfwCompositeRegistry& registry() = 0;
};

}  // namespace CfgAgent
