/*
 * Finds out whether the combination of containers and addresses a rule names already has a
 * composite, so that equal combinations share one name. Each request becomes a key of fixed-width
 * byte strings with a hash per set, which is compared with the registered keys; without a match it
 * is registered under the proposed name. A second index leads from a container's id text to the
 * composites that include it, which answers what a changed container affects. Both maps are filled
 * and cleared together.
 */
#include "agents/config/dfw/dfw_container_composite.h"

#include <algorithm>

#include "agents/config/dfw/dfw_log.h"
#include "agents/config/dfw/dfw_text.h"
#include "lumofw/exceptions.h"
#include "lumofw/flow_exclusion.h"

namespace CfgAgent {

namespace {

constexpr size_t kIpv6Bytes = 16;
constexpr size_t kPrefixAt = 16;
constexpr uint32_t kIpv4HostPrefix = 32;
constexpr uint32_t kIpv6HostPrefix = 128;

// Writes the lowest byte first whatever the host's byte order; the caller makes sure that at +
// width fits the array.
template <size_t N>
void PutLittle(std::array<uint8_t, N>& bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t UnsignedLittle(const ContainerId& id, size_t at) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value |= uint64_t(id[at + i]) << (8 * i);
  return value;
}

// Each hash seeds the next, so the result depends on iteration order and equal sets must iterate
// alike. An empty set gives 0.
template <class Set>
uint64_t HashOf(const Set& elements) {
  uint64_t h = 0;
  for (const auto& element : elements) h = jhash64(element.data(), element.size(), h);
  return h;
}

CompositeAddressKey IpKey(const talvor::ozn::IpPrefixMsg& entry) {
  CompositeAddressKey key{};
  uint32_t prefix;
  if (entry.has_ipv4()) {
    PutLittle(key, 0, entry.ipv4(), 4);
    prefix = kIpv4HostPrefix;
  } else {
    // The key must not read past a short address.
    if (entry.ipv6().size() != kIpv6Bytes) {
      throw LumoFirewall::CInvalidAttrValue("ip_address: neither ipv4 nor 16 ipv6 bytes");
    }
    std::copy(entry.ipv6().begin(), entry.ipv6().end(), key.begin());
    prefix = kIpv6HostPrefix;
  }
  if (entry.has_prefix_length()) prefix = entry.prefix_length();
  PutLittle(key, kPrefixAt, prefix, 4);
  return key;
}

CompositeAddressKey MacKey(const talvor::ozn::MacAddressMsg& entry) {
  CompositeAddressKey key{};
  PutLittle(key, 0, entry.mac(), 8);
  return key;
}

template <class Ids>
void AddContainerIds(const Ids& ids, CompositeContainerKey& key) {
  for (const auto& id : ids) key.containerIds.insert(MakeContainerId(id.left(), id.right()));
  key.containersHash = HashOf(key.containerIds);
}

}  // namespace

// The halves fill bytes 0 to 7 and 8 to 15; ContainerIdText reads them back the same way, so the
// two must change together.
ContainerId MakeContainerId(uint64_t left, uint64_t right) {
  ContainerId id{};
  PutLittle(id, 0, left, 8);
  PutLittle(id, 8, right, 8);
  return id;
}

std::string ContainerIdText(const ContainerId& id) { return UuidToText(UnsignedLittle(id, 0), UnsignedLittle(id, 8)); }

// The hashes come first as a cheap way to tell keys apart; the sets are still compared, so a hash
// collision cannot merge two different composites.
bool CompositeContainerKey::operator==(const CompositeContainerKey& other) const {
  return kind == other.kind && containersHash == other.containersHash && addressesHash == other.addressesHash &&
         containerIds == other.containerIds && addressKeys == other.addressKeys;
}

bool DfwCompositeContainers::matchOrCreateAddressSpec(const std::string& name,
                                                      const talvor::ozn::firewall::LcpAddressSpecMsg& match,
                                                      std::string& existing) {
  auto candidate = std::make_unique<CompositeContainerKey>();
  candidate->kind = COMPOSITE_ADDRESS_SPEC;
  AddContainerIds(match.container(), *candidate);
  // A malformed IP address throws here, before anything has been registered.
  for (const auto& entry : match.ip_address()) candidate->addressKeys.insert(IpKey(entry));
  for (const auto& entry : match.mac_address()) candidate->addressKeys.insert(MacKey(entry));
  candidate->addressesHash = HashOf(candidate->addressKeys);
  DFW_LOG(LEVEL_DEBUG, "dfw: Potential composite container has %1 containers (hash %2) %3 addresses (hash %4)",
          candidate->containerIds.size(), candidate->containersHash, candidate->addressKeys.size(),
          candidate->addressesHash);
  return matchOrCreate(name, std::move(candidate), existing);
}

bool DfwCompositeContainers::matchOrCreateExtendedSource(const std::string& name,
                                                         const talvor::ozn::firewall::ExtendedSourceSpecMsg& match,
                                                         std::string& existing) {
  auto candidate = std::make_unique<CompositeContainerKey>();
  // The kind keeps this key from matching an address spec that has the same containers and no
  // addresses.
  candidate->kind = COMPOSITE_EXTENDED_SOURCE;
  AddContainerIds(match.container(), *candidate);
  DFW_LOG(LEVEL_DEBUG, "dfw: Potential composite container has %1 containers (hash %2) ",
          candidate->containerIds.size(), candidate->containersHash);
  return matchOrCreate(name, std::move(candidate), existing);
}

// Compares with every registered key in turn. On a match `existing` receives the known name, the
// candidate is dropped and the result is false; on true `existing` is left as it was and the
// caller's name is the new composite's.
bool DfwCompositeContainers::matchOrCreate(const std::string& name, std::unique_ptr<CompositeContainerKey> candidate,
                                           std::string& existing) {
  for (const auto& [known, key] : compositeByName) {
    if (*key == *candidate) {
      existing = known;
      DFW_LOG(LEVEL_DEBUG, "dfw: Composite container %1 matches existing %2", name, known);
      return false;
    }
  }
  DFW_LOG(LEVEL_DEBUG, "dfw: Creating new composite container %1", name);
  registerComposite(name, std::move(candidate));
  return true;
}

void DfwCompositeContainers::registerComposite(const std::string& name, std::unique_ptr<CompositeContainerKey> key) {
  // Must run before the key is moved into the map, as the pointer is null after that.
  for (const ContainerId& id : key->containerIds) compositesByContainer[ContainerIdText(id)].insert(name);
  compositeByName[name] = std::move(key);
  DFW_LOG(LEVEL_TRACE, "dfw: Inserted composite container %1", name);
}

// The names must have the form ContainerIdText gives, or the lookup misses. Containers in no
// composite are skipped, and `out` is added to, not cleared.
void DfwCompositeContainers::getAffectedComposites(const Names& containers, Names& out) const {
  for (const std::string& container : containers) {
    auto it = compositesByContainer.find(container);
    if (it != compositesByContainer.end()) out.insert(it->second.begin(), it->second.end());
  }
  DFW_LOG(LEVEL_TRACE, "dfw: Get composite container %1, %2", out.size(), containers.size());
}

void DfwCompositeContainers::clear() {
  DFW_LOG(LEVEL_DEBUG, "dfw: Clearing %1 composite container", compositeByName.size());
  compositeByName.clear();
  compositesByContainer.clear();
}

}  // namespace CfgAgent
