// One rule-library rule made from a store firewall rule: a protocol entry
// of the rule, with one context profile. Besides filling the library's
// builder, it notes which containers the source, destination and extended
// source name, and keeps the literal addresses of a side that became a
// container, until the rule record takes them over.
#pragma once

#include <cstdint>
#include <string>

#include "agents/config/dfw/dfw_rule_containers.h"
#include "agents/config/dfw/dfw_store_objects.h"
#include "lumofw/rule_builder.h"

namespace CfgAgent {

class DfwRuleBuilder : public LumoFirewall::CLumoFWRuleBuilder {
 public:
  // The first rule of a store rule: the sides are converted whole, and
  // composites are registered where a side needs one.
  DfwRuleBuilder(const LcpFirewallMsg& message, DfwCompositeRegistry* composites, int protocolIndex,
                 const std::string& contextProfile, const std::string& schedulerProfile, uint8_t categoryId,
                 uint8_t bucketId);
  // A further rule: a side the first rule named a container for reuses
  // the name.
  DfwRuleBuilder(const LcpFirewallMsg& message, int protocolIndex, const std::string& srcName,
                 const std::string& dstName, const std::string& extSrcName, const std::string& contextProfile,
                 const std::string& schedulerProfile, uint8_t categoryId, uint8_t bucketId);
  ~DfwRuleBuilder();
  DfwRuleBuilder(const DfwRuleBuilder&) = delete;
  DfwRuleBuilder& operator=(const DfwRuleBuilder&) = delete;

  // Null when the library refuses the rule, or when the rule asks for what
  // the firewall cannot enforce. The caller owns the rule.
  LumoFirewall::CLumoFWRule* buildRule();
  void setId(uint32_t id);

  bool hasSrcName() const { return !srcName.empty(); }
  bool hasDstName() const { return !dstName.empty(); }
  bool hasExtSrcName() const { return !extSrcName.empty(); }
  // The side's container name; its container ids and literal addresses
  // move to the caller, which then owns the addresses.
  std::string takeSrc(DfwContainerIds& ids, DfwAddressSet& addresses);
  std::string takeDst(DfwContainerIds& ids, DfwAddressSet& addresses);
  std::string takeExtSrc(DfwContainerIds& ids);

 private:
  struct Side;

  void setCommon(const talvor::ozn::firewall::LcpRuleMsg& rule, int protocolIndex, uint8_t categoryId,
                 uint8_t bucketId);
  void setRuleDirection(int direction);
  void setRuleAction(const talvor::ozn::firewall::LcpRuleMsg& rule);
  void setProtocolEntry(const talvor::ozn::firewall::ProtocolSpecMsg& entry);
  void setPorts(const talvor::ozn::firewall::PortSetMsg& ports, bool source);
  void setGateway(int alg);
  void setFlags(const talvor::ozn::firewall::LcpRuleMsg& rule);
  void setProfiles();
  void setAddressMatch(const talvor::ozn::firewall::LcpAddressSpecMsg& match, Side side);
  void setSingleAddress(const talvor::ozn::firewall::LcpAddressSpecMsg& match, Side side);
  void addLiteralAddresses(const talvor::ozn::firewall::LcpAddressSpecMsg& match, Side side);
  void setExtendedSourceSpec(const talvor::ozn::firewall::ExtendedSourceSpecMsg& match);
  void quickSetSide(const talvor::ozn::firewall::LcpAddressSpecMsg& match, Side side, const std::string& name);
  void quickSetExtendedSource(const talvor::ozn::firewall::ExtendedSourceSpecMsg& match, const std::string& name);
  void refuse(const char* reason);
  void releaseAddresses();
  Side sideOf(bool source);

  DfwContainerIds srcContainerIds, dstContainerIds, extSrcContainerIds;
  DfwAddressSet srcAddresses, dstAddresses;
  std::string srcName, dstName;
  std::string attributeProfileName, schedulerProfileName;
  std::string extSrcName;
  bool srcReused = false, dstReused = false, extSrcReused = false;
  uint32_t ruleId = 0;
  DfwCompositeRegistry* compositeRegistry = nullptr;
  // Set when the store rule asks for what the library cannot express.
  bool refused_ = false;
};

}  // namespace CfgAgent
