// What a rule does with a matching packet, with the flags every action
// carries and an optional dynamic application; written as the 330-byte
// action record (fw_records.h) inside the rule record.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lumofw/address.h"
#include "lumofw/object.h"

namespace LumoFirewall {

// Models the action part of a rule: an abstract base holds the switches shared by all kinds, and a
// subclass for each kind adds its code and parameters. A caller creates a kind, sets its flags and
// gives it to a rule, which owns it from then on. For text, the base joins the name looked up by
// getAction with the flags, and kinds with parameters override toString. For the wire, the kinds
// here leave toMessage to the base and supply only writeParams. The factory goes the other way,
// from a record back to an object.
typedef int FWRuleAction_t;
// The codes run without gaps from 0 to 17 because they index rule_action_name. A new code goes
// before FW_ACTION_COUNT, which must stay one past the last one.
enum : int {
  FW_ACTION_UNKNOWN = 0,
  FW_ACTION_ACCEPT = 1,
  FW_ACTION_DROP = 2,
  FW_ACTION_REJECT = 3,
  FW_ACTION_JUMPTO = 4,
  FW_ACTION_PUNT = 5,
  FW_ACTION_DIVERT = 6,
  FW_ACTION_SNAT = 7,
  FW_ACTION_DNAT = 8,
  FW_ACTION_MACREWRITE = 9,
  FW_ACTION_COPY = 10,
  FW_ACTION_ENCRYPT = 11,
  FW_ACTION_CLEAR = 12,
  FW_ACTION_PBR = 13,
  FW_ACTION_LB = 14,
  FW_ACTION_IDP_DETECT = 15,
  FW_ACTION_IDP_PROTECT = 16,
  FW_ACTION_GOTO_FILTER = 17,
  FW_ACTION_COUNT = 18,
};
typedef uint32_t FWRulePoolOpt_t;
typedef uint32_t FWDynamicApp_t;
// Applications start at 1, so the initial 0 in m_dynapp matches none of them.
enum : uint32_t { FW_DYNAPP_FTP = 1, FW_DYNAPP_ORACLE = 2, FW_DYNAPP_SUNRPC = 3, FW_DYNAPP_DCERPC = 4 };
// The text limits count characters without the closing NUL: 127 for balancer options fills the
// 128-byte m_options exactly once the NUL is added.
enum { FW_ACTION_RECORD_SIZE = 330, FW_KEY_POLICY_MAX = 36, FW_LB_OPTIONS_MAX = 127 };

class CLumoFWRuleAction : public ILumoFWObject {
 public:
  // Needs a text for every code. An array initialised with fewer than 18 entries still compiles,
  // but leaves null pointers at the end, and name() would build a std::string from one of them.
  static const char* const rule_action_name[FW_ACTION_COUNT];
  static const char* const rule_poolopt_name[6];

  unsigned getMsgSize() const override { return FW_ACTION_RECORD_SIZE; }
  int getType() const override { return kObjRuleAction; }
  std::string toString() const override { return name() + flagToString(); }
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  virtual FWRuleAction_t getAction() const = 0;
  // Snat and dnat give up an address range for an address-set reference.
  virtual CLumoFWAddress* replaceIPRangeAddress(const char* name) { return nullptr; }
  // The default ignores its argument and prints no parameters, so an snat action shows no address
  // in this form. Kinds that override toString() hide this overload: call it through a
  // CLumoFWRuleAction reference or pointer.
  virtual std::string toString(int) const { return name() + "\n" + flagToString(); }

  // These switches return the value just stored, not success: enableLogPacket gives true and
  // disableLogPacket gives false, although both have worked.
  bool enableLogPacket() { return m_log = true; }
  bool disableLogPacket() { return m_log = false; }
  bool enableCopyPacket() { return m_copy = true; }
  bool disableCopyPacket() { return m_copy = false; }
  bool enableNoFlow() { return m_noFlow = true; }
  bool disableNoFlow() { return m_noFlow = false; }
  bool enableRtt() { return m_rtt = true; }
  bool disableRtt() { return m_rtt = false; }
  bool enableLBRule() { return m_lbRule = true; }
  bool enableDynamic(FWDynamicApp_t app);
  bool enableDynamic(FWDynamicApp_t app, bool flag);
  bool disableDynamic();
  bool isExtraRule() const;

  bool logPacket() const { return m_log; }
  bool dynamic() const { return m_dynamic; }
  uint8_t dynappFlags() const { return m_dynapp_flags; }
  FWDynamicApp_t dynapp() const { return m_dynapp; }

 protected:
  CLumoFWRuleAction() = default;
  // The lookup has no bounds check, so getAction must return a code below FW_ACTION_COUNT. It is a
  // virtual call and must not be reached from a base constructor, where the kind does not exist
  // yet.
  std::string name() const { return rule_action_name[getAction()]; }
  std::string flagToString() const;
  // The kind's parameters into a zeroed record.
  virtual void writeParams(fw_rule_action_& record) const {}

 private:
  bool setDynamic(FWDynamicApp_t app, uint8_t flags);
  bool m_log = false, m_copy = false, m_noFlow = false, m_rtt = false, m_dynamic = false, m_lbRule = false;
  uint8_t m_dynapp_flags = 0;
  FWDynamicApp_t m_dynapp = 0;
};

// The kinds that carry nothing of their own.
template <FWRuleAction_t Code>
class CLumoFWRuleActionPlain : public CLumoFWRuleAction {
 public:
  // The code is all that sets these kinds apart. They inherit the empty writeParams, so the
  // parameter bytes of their records stay zero.
  FWRuleAction_t getAction() const override { return Code; }
};
using CLumoFWRuleActionAccept = CLumoFWRuleActionPlain<FW_ACTION_ACCEPT>;
using CLumoFWRuleActionDrop = CLumoFWRuleActionPlain<FW_ACTION_DROP>;
using CLumoFWRuleActionReject = CLumoFWRuleActionPlain<FW_ACTION_REJECT>;
using CLumoFWRuleActionPunt = CLumoFWRuleActionPlain<FW_ACTION_PUNT>;
using CLumoFWRuleActionDivert = CLumoFWRuleActionPlain<FW_ACTION_DIVERT>;
using CLumoFWRuleActionCopy = CLumoFWRuleActionPlain<FW_ACTION_COPY>;
using CLumoFWRuleActionClear = CLumoFWRuleActionPlain<FW_ACTION_CLEAR>;
using CLumoFWRuleActionIDPDetect = CLumoFWRuleActionPlain<FW_ACTION_IDP_DETECT>;
using CLumoFWRuleActionIDPProtect = CLumoFWRuleActionPlain<FW_ACTION_IDP_PROTECT>;
using CLumoFWRuleActionGoToFilter = CLumoFWRuleActionPlain<FW_ACTION_GOTO_FILTER>;

class CLumoFWRuleActionJumpto : public CLumoFWRuleAction {
 public:
  explicit CLumoFWRuleActionJumpto(const char* name);
  // Copies the 64-byte name, so the caller's id may go away afterwards. The pointer is
  // dereferenced at once and must not be null.
  explicit CLumoFWRuleActionJumpto(const FWRuleSetID_t* id) : m_target(*id) {}
  FWRuleAction_t getAction() const override { return FW_ACTION_JUMPTO; }
  std::string toString() const override;
  const FWRuleSetID_t& target() const { return m_target; }

 protected:
  void writeParams(fw_rule_action_& record) const override;

 private:
  FWRuleSetID_t m_target{};
};

class CLumoFWRuleActionSNAT : public CLumoFWRuleAction {
 public:
  // Takes ownership of the address. It must not be null, since toString and address() dereference
  // it without a check.
  explicit CLumoFWRuleActionSNAT(CLumoFWAddress* address) : m_address(address) {}
  explicit CLumoFWRuleActionSNAT(const FWAddress_* record);
  FWRuleAction_t getAction() const override { return FW_ACTION_SNAT; }
  std::string toString() const override { return "snat " + m_address->toString() + flagToString(); }
  CLumoFWAddress* replaceIPRangeAddress(const char* name) override;
  const CLumoFWAddress& address() const { return *m_address; }

 protected:
  void writeParams(fw_rule_action_& record) const override;

 private:
  std::unique_ptr<CLumoFWAddress> m_address;
};

class CLumoFWRuleActionDNAT : public CLumoFWRuleAction {
 public:
  // The three forms differ in the number of arguments, and the last one is always the parameter.
  // After the pool, (5) means no port, (80, 5) port 80 with parameter 5, and (80, 90, 5) ports 80
  // to 90 with parameter 5.
  CLumoFWRuleActionDNAT(CLumoFWAddress* address, FWRulePoolOpt_t pool, uint16_t parameter);
  CLumoFWRuleActionDNAT(CLumoFWAddress* address, FWRulePoolOpt_t pool, uint16_t port, uint16_t parameter);
  CLumoFWRuleActionDNAT(CLumoFWAddress* address, FWRulePoolOpt_t pool, uint16_t low, uint16_t high,
                        uint16_t parameter);
  CLumoFWRuleActionDNAT(const FWAddress_* record, uint16_t pool, uint16_t parameter);
  CLumoFWRuleActionDNAT(const FWAddress_* record, uint16_t pool, uint16_t port, uint16_t parameter);
  CLumoFWRuleActionDNAT(const FWAddress_* record, uint16_t pool, uint16_t low, uint16_t high, uint16_t parameter);
  FWRuleAction_t getAction() const override { return FW_ACTION_DNAT; }
  std::string toString() const override;
  CLumoFWAddress* replaceIPRangeAddress(const char* name) override;
  const CLumoFWAddress& address() const { return *m_address; }

 protected:
  void writeParams(fw_rule_action_& record) const override;

 private:
  std::unique_ptr<CLumoFWAddress> m_address;
  uint16_t m_port = 0, m_highPort = 0;
  // Presence is kept apart from the numbers, because 0 is also the initial value of both ports and
  // cannot show whether one was given.
  bool m_hasPort = false, m_hasRange = false;
  FWRulePoolOpt_t m_pool;
  uint16_t m_parameter;
};

class CLumoFWRuleActionMacRewrite : public CLumoFWRuleAction {
 public:
  // The 6 in the parameter is not enforced by the language, as the array arrives as a plain
  // pointer. The caller must provide six bytes.
  explicit CLumoFWRuleActionMacRewrite(const uint8_t mac[6]);
  FWRuleAction_t getAction() const override { return FW_ACTION_MACREWRITE; }
  std::string toString() const override;

 protected:
  void writeParams(fw_rule_action_& record) const override;

 private:
  uint8_t m_mac[6];
};

// Encrypt and pbr: a key-policy text of at most 36 characters.
class CLumoFWRuleActionKeyPolicy : public CLumoFWRuleAction {
 public:
  const std::string& policy() const { return m_policy; }

 protected:
  // Protected, as this class only stores the text for encrypt and pbr; getAction is still pure
  // here.
  explicit CLumoFWRuleActionKeyPolicy(const char* policy);
  void writeParams(fw_rule_action_& record) const override;
  std::string m_policy;
};

class CLumoFWRuleActionEncrypt : public CLumoFWRuleActionKeyPolicy {
 public:
  explicit CLumoFWRuleActionEncrypt(const char* policy) : CLumoFWRuleActionKeyPolicy(policy) {}
  FWRuleAction_t getAction() const override { return FW_ACTION_ENCRYPT; }
  std::string toString() const override;
};

class CLumoFWRuleActionPbr : public CLumoFWRuleActionKeyPolicy {
 public:
  explicit CLumoFWRuleActionPbr(const char* policy) : CLumoFWRuleActionKeyPolicy(policy) {}
  FWRuleAction_t getAction() const override { return FW_ACTION_PBR; }
  std::string toString() const override;
};

class CLumoFWRuleActionLB : public CLumoFWRuleAction {
 public:
  explicit CLumoFWRuleActionLB(uint16_t type) : CLumoFWRuleActionLB(type, 0, 0) {}
  CLumoFWRuleActionLB(uint16_t type, uint16_t idle, uint16_t close);
  CLumoFWRuleActionLB(uint16_t type, uint16_t idle, uint16_t close, const char* options);
  FWRuleAction_t getAction() const override { return FW_ACTION_LB; }
  std::string toString() const override;
  bool hasOptions() const { return m_hasOptions; }

 protected:
  void writeParams(fw_rule_action_& record) const override;

 private:
  uint16_t m_lbType, m_idle, m_close;
  bool m_hasOptions = false;
  // Held inside the object and zero-filled, so the text ends in a NUL as long as at most 127
  // characters are copied in.
  char m_options[128] = {};
};

class CLumoFWRuleActionFactory {
 public:
  // Takes no length, so the caller must already know that all 330 bytes are there. For a buffer of
  // uncertain size, use the overload that checks.
  static CLumoFWRuleAction* newFromMsgBuf(const fw_rule_action_* record);
  // Null (0 used) when fewer than 330 bytes are given.
  static CLumoFWRuleAction* newFromMsgBuf(const void* buffer, unsigned length, unsigned* used);
};

}  // namespace LumoFirewall
