// The firewall containers of the object cache, converted into the rule
// library's objects: each container's IP and MAC addresses and its layer-7
// attributes (context attributes, identity SIDs, time-based attributes), by
// container id, with the registry of the composites rules build from them.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agents/config/dfw/dfw_container_composite.h"
#include "agents/config/dfw/dfw_time.h"
#include "lumofw/address.h"
#include "lumofw/l7_attribute.h"
#include "talvor/ozn/firewall/firewall_lcp.pb.h"

namespace CfgAgent {

class DfwContainer {
 public:
  using Address = LumoFirewall::CLumoFWAddress;
  using Attribute = LumoFirewall::CLumoFWL7Attribute;
  template <class T>
  using Owned = std::set<std::unique_ptr<T>>;

  // Throws LumoFirewall::CLumoFWException, after the "LCP01160" line, for
  // an attribute or address the library cannot take.
  explicit DfwContainer(const talvor::ozn::firewall::LcpFirewallMsg& message);
  void build(const talvor::ozn::firewall::LcpFirewallMsg& message);
  void clear();

  // The IP addresses, then the MAC addresses; the container keeps them.
  void getAddresses(std::vector<Address*>& out) const;
  void addAddressesTo(std::set<Address*>& out) const;
  void addAttributesTo(std::set<Attribute*>& out) const;

  std::string name;
  Owned<Address> macAddresses;
  Owned<Address> ipAddresses;
  Owned<Attribute> attributes;

 private:
  void addIpAddresses(const talvor::ozn::firewall::LcpContainerMsg& container);
  void addMacAddresses(const talvor::ozn::firewall::LcpContainerMsg& container);
  void addSids(const talvor::ozn::firewall::LcpContainerMsg& container);
  void addAttribute(const talvor::ozn::firewall::LcpSingleAttrKeyValueMsg& entry, TimeValues& times);
  void addTimeAttributes(TimeValues& times);
  void insertAttribute(std::unique_ptr<Attribute> attribute, const char* line);
};

class DfwContainerTable : public DfwRuleContainers {
 public:
  using Containers = std::map<ContainerId, std::unique_ptr<DfwContainer>>;

  // A container that does not build leaves the table's record of its id.
  bool addContainer(const talvor::ozn::firewall::LcpFirewallMsg& message);
  bool findContainer(uint64_t left, uint64_t right, DfwContainer*& out) const;
  // The members of the named containers; a missing one is warned about.
  // True when at least one of the ids is known.
  bool collectAddresses(const std::set<ContainerId>& ids, std::set<DfwContainer::Address*>& out) const override;
  bool collectAttributes(const std::set<ContainerId>& ids, std::set<DfwContainer::Attribute*>& out) const override;
  // False when the table has no container of that id.
  bool findAttributes(uint64_t left, uint64_t right, std::set<DfwContainer::Attribute*>& out) const override;
  DfwCompositeRegistry& registry() override { return composites; }
  void clear();

  Containers containers;
  DfwCompositeContainers composites;

 private:
  template <class Add>
  bool collect(const std::set<ContainerId>& ids, Add add) const;
};

}  // namespace CfgAgent
