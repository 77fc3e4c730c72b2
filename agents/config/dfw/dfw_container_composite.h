// Composite containers: the union a rule's source, destination or extended
// source names when it lists more than one container or mixes containers
// with literal addresses. Rules whose address matches are equal share one
// composite, so the kernel holds one address set per distinct union.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "agents/config/dfw/dfw_rule_containers.h"
#include "talvor/ozn/firewall/firewall_lcp.pb.h"

namespace CfgAgent {

// One literal address of an address match: the address in bytes 0-15, the
// prefix length in bytes 16-19 (both least significant byte first for IPv4
// and MAC numbers; IPv6 bytes as given).
using CompositeAddressKey = std::array<uint8_t, 20>;

enum CompositeKind : uint32_t { COMPOSITE_ADDRESS_SPEC = 1, COMPOSITE_EXTENDED_SOURCE = 2 };

struct CompositeContainerKey {
  uint32_t kind = 0;
  std::set<ContainerId> containerIds;
  uint64_t containersHash = 0;
  std::set<CompositeAddressKey> addressKeys;
  uint64_t addressesHash = 0;

  bool operator==(const CompositeContainerKey& other) const;
};

class DfwCompositeContainers : public DfwCompositeRegistry {
 public:
  using Names = std::set<std::string>;

  // True when a composite under `name` was registered; false when an equal
  // one exists, whose name is then in `existing`. An IPv6 entry without 16
  // address bytes is refused with CInvalidAttrValue.
  bool matchOrCreateAddressSpec(const std::string& name, const talvor::ozn::firewall::LcpAddressSpecMsg& match,
                                std::string& existing) override;
  bool matchOrCreateExtendedSource(const std::string& name,
                                   const talvor::ozn::firewall::ExtendedSourceSpecMsg& match,
                                   std::string& existing) override;
  // Replaces the key a name had.
  void registerComposite(const std::string& name, std::unique_ptr<CompositeContainerKey> key);
  // The composites that include any of the named containers, added to `out`.
  void getAffectedComposites(const Names& containers, Names& out) const;
  void clear();

  std::map<std::string, std::unique_ptr<CompositeContainerKey>> compositeByName;
  // A member container's UUID text to the composites that include it; names
  // stay until clear, even when a composite no longer includes it.
  std::map<std::string, Names> compositesByContainer;

 private:
  bool matchOrCreate(const std::string& name, std::unique_ptr<CompositeContainerKey> candidate,
                     std::string& existing);
};

}  // namespace CfgAgent
