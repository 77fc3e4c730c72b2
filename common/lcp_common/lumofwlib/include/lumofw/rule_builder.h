// Rules assembled field by field (the configuration agent's way) or from a
// 952-byte record (the factory's), and the rule list a rule set writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lumofw/rule.h"

namespace LumoFirewall {

// Collects the parts of one rule in slots it owns, then has buildRule turn them into a
// CLumoFWRule. Setters may mostly come in any order, but those that change a part, such as
// negation or logging, belong after the one that installs it, because installing replaces the
// whole object. A builder can also start from a wire record instead of from nothing. Finished
// rules go into a CLumoFWRuleList, which the create and set-root commands carry as their payload.
class CLumoFWRuleBuilder {
 public:
  CLumoFWRuleBuilder() { init(); }
  explicit CLumoFWRuleBuilder(const FWRule_* record);
  CLumoFWRuleBuilder(const CLumoFWRuleBuilder&) = delete;
  CLumoFWRuleBuilder& operator=(const CLumoFWRuleBuilder&) = delete;

  void init();
  void init(const FWRule_* record);

  void setId(unsigned int id) { m_id = id; }
  void setPosition(int position) { m_position = position; }
  void setDirection(FWRuleDirection_t direction);
  // Installs a new protocol object made from the layer alone. A protocol number or negation set
  // earlier is lost with the old object.
  void setType(bool layer3) { m_protocol = std::make_unique<CLumoFWProtocol>(layer3); }
  void setProtocol(unsigned short number, bool negate);
  void setProtocol(CLumoFWProtocol* protocol) { m_protocol.reset(protocol); }
  // False also means that no protocol has been set yet, not just that the rule is for layer 2.
  bool isLayer3() const { return m_protocol && m_protocol->layer3(); }
  void setInetAF(bool inet6) { m_af = inet6 ? FW_AF_INET6 : FW_AF_INET; }

  // Takes ownership and deletes the action held before. Logging, copy and dynamic application
  // flags live in the action object, so they must be set again after a replacement.
  void setAction(CLumoFWRuleAction* action) { m_action.reset(action); }
  void setAction(FWRuleAction_t code, std::string policy);
  void setAction(unsigned short type, unsigned short idle, unsigned short close, const char* options);
  void setALG(FWDynamicApp_t app, bool flag);
  void setEnableLog();
  void setEnableLBRule();
  void setDisableFlowRecord();
  void setTag(const std::string& tag);
  // Null becomes an empty tag, because building a std::string from a null pointer is undefined.
  void setTag(const char* tag) { setTag(std::string(tag ? tag : "")); }

  void setSource(CLumoFWAddress* address) { m_src.reset(address); }
  void setDest(CLumoFWAddress* address) { m_dst.reset(address); }
  void setSource(const char* name) { m_src.reset(new CLumoFWAddrSetID(name, false)); }
  void setDest(const char* name) { m_dst.reset(new CLumoFWAddrSetID(name, false)); }
  // The prefix is what selects the IPv4 form. A lone unsigned int converts to unsigned long and
  // ends up in the MAC overload without an error.
  void setSource(unsigned int ipv4, unsigned char prefix) { m_src.reset(IPv4(ipv4, prefix)); }
  void setDest(unsigned int ipv4, unsigned char prefix) { m_dst.reset(IPv4(ipv4, prefix)); }
  void setSource(unsigned int* ipv6, unsigned char prefix) { m_src.reset(IPv6(ipv6, prefix)); }
  void setDest(unsigned int* ipv6, unsigned char prefix) { m_dst.reset(IPv6(ipv6, prefix)); }
  void setSource(unsigned long mac) { m_src.reset(Mac(mac)); }
  void setDest(unsigned long mac) { m_dst.reset(Mac(mac)); }
  void setSource(unsigned char* mac) { m_src.reset(Mac(mac)); }
  void setDest(unsigned char* mac) { m_dst.reset(Mac(mac)); }
  void setRuleAddress(bool isSource, CLumoFWAddress* a) { isSource ? setSource(a) : setDest(a); }
  void setRuleAddress(bool isSource, const char* name) { isSource ? setSource(name) : setDest(name); }
  void setRuleAddress(bool isSource, unsigned int ipv4, unsigned char prefix) {
    isSource ? setSource(ipv4, prefix) : setDest(ipv4, prefix);
  }
  void setRuleAddress(bool isSource, unsigned int* ipv6, unsigned char prefix) {
    isSource ? setSource(ipv6, prefix) : setDest(ipv6, prefix);
  }
  void setRuleAddress(bool isSource, unsigned long mac) { isSource ? setSource(mac) : setDest(mac); }
  // Negation is stored in the address itself. Without an address the call does nothing and is not
  // remembered, and a later setSource brings in a new object without it.
  void negateSource() { if (m_src) m_src->setNegate(true); }
  void negateDest() { if (m_dst) m_dst->setNegate(true); }
  void negateRuleAddress(bool isSource) { isSource ? negateSource() : negateDest(); }

  void setSourcePort(CLumoFWProtocolSpec* match) { m_srcPort.reset(match); }
  void setDestPort(CLumoFWProtocolSpec* match) { m_dstPort.reset(match); }
  // The second argument here is the negation, while in addSourcePort it is the upper port:
  // setSourcePort(80, true) negates port 80, addSourcePort(80, 90) adds a range.
  void setSourcePort(unsigned short port, bool negate);
  void setDestPort(unsigned short port, bool negate);
  void setSourcePort(unsigned short low, unsigned short high, bool negate);
  void setDestPort(unsigned short low, unsigned short high, bool negate);
  bool addSourcePort(unsigned short port);
  bool addSourcePort(unsigned short low, unsigned short high);
  bool addDestPort(unsigned short port);
  bool addDestPort(unsigned short low, unsigned short high);
  void negateSourcePort();
  void negateDestPort();

  // Specs for the connection add up instead of replacing each other, so setSloppy followed by
  // setStrict passes both to the list. m_conn is used without a check and must already hold a
  // list.
  void addProtocolSpec(CLumoFWProtocolSpec* match) { m_conn->addSpec(match); }
  void setStateless() { addProtocolSpec(new CLumoFWProtocolSpecStateless()); }
  void setSloppy() { addProtocolSpec(new CLumoFWProtocolSpecSloppy()); }
  void setStrict() { addProtocolSpec(new CLumoFWProtocolSpecStrict()); }
  void addICMPType(unsigned char type, bool negate) {
    addProtocolSpec(new CLumoFWProtocolSpecICMPType(FW_SPEC_DIR_CONN, type, negate));
  }
  // Names the code as well: type 3 with code 0 is narrower than addICMPType(3, false), which gives
  // the spec no code at all.
  void addICMPTypeCode(unsigned char type, unsigned char code, bool negate) {
    addProtocolSpec(new CLumoFWProtocolSpecICMPType(FW_SPEC_DIR_CONN, type, code, negate));
  }
  void addTCPFlags(unsigned char flags, bool negate) {
    addProtocolSpec(new CLumoFWProtocolSpecTCPFlags(FW_SPEC_DIR_CONN, flags, negate));
  }

  void setIDSProfile(FWuuid_ id) {
    m_ids = id;
    // Presence has its own flag, so no id value has to be reserved to mean "no profile".
    m_hasIds = true;
  }
  // The three container ids are owned by the builder once passed in. Passing null removes the one
  // held.
  void setAttributeProfile(CLumoFWContainerID* id) { m_attrProfile.reset(id); }
  void setTimeAttributeProfile(CLumoFWContainerID* id) { m_timeProfile.reset(id); }
  void setExtendedSource(CLumoFWContainerID* id) { m_extSrc.reset(id); }
  void setCategoryId(unsigned char id);
  void setBucketId(unsigned char id);
  void setInternal();
  void setActive() { m_active = false; }
  void setL7Copy() { m_l7Copy = true; }

  void validateProtocolSpec() const;
  void validateRule() const;
  // The rule, or null (and the error logged) when a part is refused.
  CLumoFWRule* buildRule();

 private:
  static CLumoFWAddress* IPv4(unsigned int address, unsigned char prefix);
  static CLumoFWAddress* IPv6(const unsigned int* address, unsigned char prefix);
  static CLumoFWAddress* Mac(unsigned long mac);
  static CLumoFWAddress* Mac(const unsigned char* mac);
  CLumoFWRuleAction& heldAction();
  // Takes the slot by reference so that it can replace what the slot holds; the same code then
  // serves source and destination, told apart by dir.
  CLumoFWProtocolSpecL4PortSet& portSet(std::unique_ptr<CLumoFWProtocolSpec>& held, uint8_t dir);
  CLumoFWRule* makeRule();

  uint32_t m_id = 0;
  bool m_internal = false;
  int32_t m_position = 0;
  FWRuleDirection_t m_direction = FW_DIR_INOUT;
  std::unique_ptr<CLumoFWProtocol> m_protocol;
  std::unique_ptr<CLumoFWRuleAction> m_action;
  std::unique_ptr<CLumoFWAddress> m_src, m_dst;
  FWRuleAF_t m_af = FW_AF_UNSPEC;
  std::unique_ptr<CLumoFWProtocolSpec> m_srcPort, m_dstPort;
  std::unique_ptr<CLumoFWProtocolSpecList> m_conn;
  std::unique_ptr<CLumoFWContainerID> m_extSrc, m_attrProfile, m_timeProfile;
  bool m_l7Copy = false;
  std::string m_tag;
  bool m_hasIds = false;
  FWuuid_ m_ids{};
  uint8_t m_categoryId = 0, m_bucketId = 0;
  bool m_active = true;
};

class CLumoFWRuleFactory {
 public:
  // The record comes without a length, so the caller must make sure that all 952 bytes are
  // readable.
  static CLumoFWRule* newFromMsgBuf(const FWRule_* record);
};

// A list of rules with the port they are meant for. The vector holds bare pointers and one flag
// records ownership for the whole list, so owned and borrowed rules must not be mixed. Copying is
// disabled because two lists would then hold the same pointers.
class CLumoFWRuleList : public ILumoFWObject {
 public:
  CLumoFWRuleList(marrow_port_ port, bool borrowed) : m_port(port), m_borrowed(borrowed) {}
  // Leaves the port zeroed, for lists whose port is given elsewhere.
  explicit CLumoFWRuleList(bool borrowed) : m_borrowed(borrowed) {}
  ~CLumoFWRuleList() override;
  CLumoFWRuleList(const CLumoFWRuleList&) = delete;
  CLumoFWRuleList& operator=(const CLumoFWRuleList&) = delete;

  unsigned getMsgSize() const override;
  int getType() const override { return kObjRuleList; }
  std::string toString() const override;
  std::string to_string() const { return toString(); }
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  bool addRule(CLumoFWRule* rule);
  unsigned getRuleCount() const { return unsigned(m_rules.size()); }
  // No range check: i must be below getRuleCount(). The pointer is not handed over; the rule stays
  // in the list.
  CLumoFWRule* at(size_t i) const { return m_rules[i]; }
  const marrow_port_& port() const { return m_port; }

 private:
  marrow_port_ m_port{};
  std::vector<CLumoFWRule*> m_rules;
  bool m_borrowed;
};

}  // namespace LumoFirewall
