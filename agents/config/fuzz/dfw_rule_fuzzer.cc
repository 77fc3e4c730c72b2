// Store rule bytes of any content through the firewall's rule conversion:
// read as a firewall rule, converted against a few containers, and every
// library rule made written as its record. A rule either converts or is
// refused; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "agents/config/dfw/dfw_rule.h"
#include "agents/config/dfw/dfw_text.h"
#include "agents/config/runtime/logger.h"
#include "agents/config/statecache/types.h"
#include "lumofw/exceptions.h"
#include "lumofw/l7_attribute.h"
#include "lumofw/rule.h"

namespace {

using namespace CfgAgent;

// Containers 1 and 2 hold addresses, 3 and 4 attributes; composites are
// always new.
class Containers : public DfwRuleContainers, public DfwCompositeRegistry {
 public:
  // Fills a fixed set, so that a rule naming ids 1 to 4 with left half 0 finds something and any
  // other id is unknown.
  Containers() {
    in_addr a{};
    // The field is in network order: on a little-endian host the bytes in memory are 0a 00 00 01,
    // that is 10.0.0.1.
    a.s_addr = 0x0100000a;
    addresses_[MakeContainerId(0, 1)].emplace_back(new LumoFirewall::CLumoFWAddressIPv4(a, false));
    // The /24 around the same address, so a rule naming both containers gets overlapping entries.
    addresses_[MakeContainerId(0, 2)].emplace_back(new LumoFirewall::CLumoFWAddressIPv4CIDR(a, 24, false));
    attributes_[MakeContainerId(0, 3)].emplace_back(
        new LumoFirewall::CLumoFWL7Attribute(LumoFirewall::FW_ATTR_APP_ID, std::string("APP_HTTP"), 0));
    attributes_[MakeContainerId(0, 4)].emplace_back(
        new LumoFirewall::CLumoFWL7Attribute(LumoFirewall::FW_ATTR_WIN_SID, std::string("S-1-5-21"), 0));
  }
  // Looks up a single id; an unknown one returns false and leaves out as it was.
  bool findAttributes(uint64_t left, uint64_t right, DfwAttributeSet& out) const override {
    auto found = attributes_.find(MakeContainerId(left, right));
    if (found == attributes_.end()) return false;
    // The set receives borrowed pointers. The maps below stay the owners, so this object must
    // outlive whatever is converted from it.
    for (auto& a : found->second) out.insert(a.get());
    return true;
  }
  // Unknown ids are skipped, and one known id is enough for true: ids 1 and 9 yield one address
  // and true, while 3 alone yields false because it holds attributes.
  bool collectAddresses(const DfwContainerIds& ids, DfwAddressSet& out) const override {
    bool any = false;
    for (const DfwContainerId& id : ids) {
      auto found = addresses_.find(id);
      if (found == addresses_.end()) continue;
      any = true;
      for (auto& a : found->second) out.insert(a.get());
    }
    return any;
  }
  bool collectAttributes(const DfwContainerIds& ids, DfwAttributeSet& out) const override {
    bool any = false;
    for (const DfwContainerId& id : ids) {
      auto found = attributes_.find(id);
      if (found == attributes_.end()) continue;
      any = true;
      for (auto& a : found->second) out.insert(a.get());
    }
    return any;
  }
  // One object plays both roles, so composites made during a conversion come back to the two
  // methods below.
  DfwCompositeRegistry& registry() override { return *this; }
  // Answers true without touching the last argument, so no existing name is ever offered for
  // reuse.
  bool matchOrCreateAddressSpec(const std::string&, const talvor::ozn::firewall::LcpAddressSpecMsg&,
                                std::string&) override {
    return true;
  }
  bool matchOrCreateExtendedSource(const std::string&, const talvor::ozn::firewall::ExtendedSourceSpecMsg&,
                                   std::string&) override {
    return true;
  }

 private:
  std::map<DfwContainerId, std::vector<std::unique_ptr<LumoFirewall::CLumoFWAddress>>> addresses_;
  std::map<DfwContainerId, std::vector<std::unique_ptr<LumoFirewall::CLumoFWL7Attribute>>> attributes_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  cfgAgentLogConsoleOutput = false;
  cfgAgentLogLevel = LEVEL_OFF;
  cfgAgentDfwLogLevel = LEVEL_OFF;
  if (size == 0) return 0;
  // The first byte chooses the section's facts, the rest is the stored rule.
  DfwRuleSection section;
  // Bit 0 sets the scheduler, bit 1 the category and bit 2 the bucket name. The category id is the
  // whole byte, so 0x06 means category 6 with a bucket.
  section.hasScheduler = (data[0] & 1) != 0;
  section.schedulerRight = 3;
  section.hasCategoryId = (data[0] & 2) != 0;
  section.categoryId = data[0];
  section.bucketName = (data[0] & 4) != 0 ? "src1" : "";
  const std::string value(reinterpret_cast<const char*>(data + 1), size - 1);
  std::unique_ptr<LcpFirewallMsg> message;
  // Bytes that do not parse end here, so the conversion sees only a message that was read in full.
  if (parseStoreObject(RULE, value, message) != ParseResult::OK) return 0;
  // Declared outside the try block, so it is destroyed after the record whose rules may point into
  // it.
  Containers containers;
  // Just the two refusal types are caught; any other exception escapes and ends the run as a
  // finding.
  try {
    // Bit 3 converts the rule with no section at all, whatever the lower bits chose.
    DfwRule record((data[0] & 8) != 0 ? nullptr : &section, *message, containers);
    for (LumoFirewall::CLumoFWRule* rule : record.rules) {
      FWRule_ out;
      unsigned written = 0;
      // The writer is told the record's full size. Its output is not inspected; the call is made
      // for the reads and writes it performs.
      rule->toMessage(&out, sizeof out, &written);
      (void)rule->toString();
    }
  } catch (const CInvalidRuleException&) {
  } catch (const LumoFirewall::CLumoFWException&) {
  }
  return 0;
}
