// Queries that read a filter's rule sets back: the root rule sets, the
// number and names of rule sets, one set's summary, rule count and jump
// target, and its rules, rule statistics and balancer entries page by page.
// The module answers in place, over the request body.
//
// Paged queries (10 rules: 96-byte head; 11 statistics, 12 balancer: 80):
//   0 name (64) | 64 count | 68 start | 72 flags u16 (bit 0 by range)
//   | 74 rule type (low 3 bits) | 75 zero | 76 reply: returned
//   | 80 rules only, reply: realization u64 | 88 reply: generation u64
//   then count u32 ids, then count records (952, 64 or 160 bytes).
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "lumofw/addrset_cmds.h"
#include "lumofw/command.h"
#include "lumofw/ruleset_cmds.h"

namespace LumoFirewall {

// Rule kinds a query addresses; 3 passes the classes, the module reads it as 2.
enum : unsigned { kRuleTypeFilter = 0, kRuleTypeSnat = 1, kRuleTypeDnat = 2, kRuleTypeIdp = 4, kRuleTypePreFilter = 5,
                  kRuleTypeMax = 5 };
enum : unsigned { FW_RULE_STAT_RECORD_SIZE = 64, FW_RULE_DLB_RECORD_SIZE = 160 };

// 2: names follow the head, 64 bytes each.
struct fw_ruleset_list_body_ {
  uint32_t count;
  uint32_t start;
  uint32_t returned;
} LUMOFW_PACKED;

// 4: both root names and a word the module fills.
struct fw_root_ruleset_body_ {
  FWRuleSetID_t layer3;
  FWRuleSetID_t layer2;
  uint32_t word;
} LUMOFW_PACKED;

// 8: 0 name | 64 type (low 3 bits) | 65 zero (3) | 68 reply: rules.
struct fw_ruleset_rule_count_body_ {
  FWRuleSetID_t name;
  uint8_t type;
  uint8_t zero65[3];
  uint32_t count;
} LUMOFW_PACKED;

// 9: 0 name | 64 rules | 68 realization u64 | 76 generation u64.
struct fw_ruleset_info_body_ {
  FWRuleSetID_t name;
  uint32_t count;
  uint64_t realization;
  uint64_t generation;
} LUMOFW_PACKED;

struct fw_ruleset_page_head_ {
  FWRuleSetID_t name;
  uint32_t count;
  uint32_t start;
  uint16_t flags;
  uint8_t type;
  uint8_t zero75;
  uint32_t returned;
} LUMOFW_PACKED;

struct fw_ruleset_rules_head_ {
  fw_ruleset_page_head_ page;
  uint64_t realization;
  uint64_t generation;
} LUMOFW_PACKED;

// One rule's counters, 64 bytes.
struct FWRuleStat_ {
  uint32_t id;
  uint32_t unread;
  uint64_t evaluations;
  uint64_t hits;
  uint64_t sessions;
  uint64_t packetsIn;
  uint64_t packetsOut;
  uint64_t bytesIn;
  uint64_t bytesOut;
} LUMOFW_PACKED;

static_assert(sizeof(fw_ruleset_list_body_) == 12 && sizeof(fw_root_ruleset_body_) == 132 &&
              sizeof(fw_ruleset_rule_count_body_) == 72 && sizeof(fw_ruleset_info_body_) == 84 &&
              sizeof(fw_ruleset_page_head_) == 80 && sizeof(fw_ruleset_rules_head_) == 96 &&
              sizeof(FWRuleStat_) == FW_RULE_STAT_RECORD_SIZE);

class CLumoFWCmdGetRuleSetCount : public CLumoFWFixedCmd {
 public:
  explicit CLumoFWCmdGetRuleSetCount(marrow_port_* port) : CLumoFWFixedCmd(port, kCmdGetRuleSetCount, 4) {}
  std::string toString() const override { return "describe count of ruleset " + portText("of"); }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t*) const override {}
};

class CLumoFWCmdGetRuleSetList : public CLumoFWListCmd {
 public:
  CLumoFWCmdGetRuleSetList(marrow_port_* port, unsigned count, unsigned start);
  std::string toString() const override { return "describe list of ruleset" + portText("of") + fromText(m_start); }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t* body) const override;
};

class CLumoFWCmdGetRootRuleSet : public CLumoFWFixedCmd {
 public:
  explicit CLumoFWCmdGetRootRuleSet(marrow_port_* port)
      : CLumoFWFixedCmd(port, kCmdGetRootRuleSet, sizeof(fw_root_ruleset_body_)) {}
  std::string toString() const override { return "describe root ruleset " + portText("of"); }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t*) const override {}
};

class CLumoFWCmdGetRuleCountOfRuleSet : public CLumoFWFixedCmd {
 public:
  CLumoFWCmdGetRuleCountOfRuleSet(marrow_port_* port, FWRuleSetID_t name, unsigned type);
  std::string toString() const override;
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t* body) const override;
  FWRuleSetID_t m_name;
  unsigned m_ruleType;
};

class CLumoFWCmdGetRuleSetInfo : public CLumoFWFixedCmd {
 public:
  CLumoFWCmdGetRuleSetInfo(marrow_port_* port, FWRuleSetID_t name)
      : CLumoFWFixedCmd(port, kCmdGetRuleSetInfo, sizeof(fw_ruleset_info_body_)), m_name(name) {}
  std::string toString() const override { return "describe info of ruleset " + NameText(m_name) + portText("of"); }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t* body) const override { std::memcpy(body, &m_name, sizeof m_name); }
  FWRuleSetID_t m_name;
};

class CLumoFWCmdGetRuleSetJump : public CLumoFWFixedCmd {
 public:
  CLumoFWCmdGetRuleSetJump(marrow_port_* port, FWRuleSetID_t name)
      : CLumoFWFixedCmd(port, kCmdGetRuleSetJump, sizeof(fw_ruleset_jump_body_)), m_name(name) {}
  std::string toString() const override { return "describe jumpto of ruleset " + NameText(m_name) + portText("of"); }

 private:
  void fill(uint8_t* body) const override { std::memcpy(body, &m_name, sizeof m_name); }
  FWRuleSetID_t m_name;
};

// A page of one rule set's entries of one rule type, by range or by ids.
class CLumoFWRuleSetPageCmd : public CLumoFWCmd {
 public:
  unsigned getMsgSize() const override { return m_size; }
  int getType() const override { return kObjCommandBase + getCommand(); }
  int getCommand() const override { return m_command; }
  bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) override;
  std::string toString() const override;

  unsigned count() const { return m_count; }
  unsigned headSize() const { return m_head; }
  unsigned recordSize() const { return m_record; }
  // Where the records start in the body: behind the head and the id slots.
  size_t recordsAt() const { return m_head + size_t(4) * m_count; }
  // The entries the reply claims, never more than there are slots for.
  unsigned returned(const void* reply) const;
  const FWRuleSetID_t& name() const { return m_name; }

 protected:
  CLumoFWRuleSetPageCmd(marrow_port_* port, int command, unsigned head, unsigned record, FWRuleSetID_t name,
                        unsigned type, unsigned count, unsigned start, CLumoFWIDList* ids);
  virtual std::string verb() const = 0;
  FWRuleSetID_t m_name;
  unsigned m_ruleType;
  unsigned m_count;
  unsigned m_start;
  std::unique_ptr<CLumoFWIDList> m_ids;

 private:
  int m_command;
  unsigned m_head, m_record, m_size;
};

// Each paged query is built by range, by an array of ids, or by an id list it
// takes over.
class CLumoFWCmdGetRuleOfRuleSet : public CLumoFWRuleSetPageCmd {
 public:
  CLumoFWCmdGetRuleOfRuleSet(marrow_port_* port, FWRuleSetID_t name, unsigned count, unsigned start, unsigned type);
  CLumoFWCmdGetRuleOfRuleSet(marrow_port_* port, FWRuleSetID_t name, unsigned count, unsigned* ids, unsigned type);
  CLumoFWCmdGetRuleOfRuleSet(marrow_port_* port, FWRuleSetID_t name, CLumoFWIDList* ids, unsigned type);
  void checkCmdReply(const void* reply, unsigned length) override;

 protected:
  std::string verb() const override;
};

class CLumoFWCmdGetStatOfRuleSet : public CLumoFWRuleSetPageCmd {
 public:
  CLumoFWCmdGetStatOfRuleSet(marrow_port_* port, FWRuleSetID_t name, unsigned count, unsigned start, unsigned type);
  CLumoFWCmdGetStatOfRuleSet(marrow_port_* port, FWRuleSetID_t name, unsigned count, unsigned* ids, unsigned type);
  CLumoFWCmdGetStatOfRuleSet(marrow_port_* port, FWRuleSetID_t name, CLumoFWIDList* ids, unsigned type);
  void checkCmdReply(const void* reply, unsigned length) override;

 protected:
  std::string verb() const override;
};

class CLumoFWCmdGetDlbOfRuleSet : public CLumoFWRuleSetPageCmd {
 public:
  CLumoFWCmdGetDlbOfRuleSet(marrow_port_* port, FWRuleSetID_t name, unsigned count, unsigned start, unsigned type);
  CLumoFWCmdGetDlbOfRuleSet(marrow_port_* port, FWRuleSetID_t name, unsigned count, unsigned* ids, unsigned type);
  CLumoFWCmdGetDlbOfRuleSet(marrow_port_* port, FWRuleSetID_t name, CLumoFWIDList* ids, unsigned type);
  void checkCmdReply(const void* reply, unsigned length) override;

 protected:
  std::string verb() const override;
};

// The text of `count` rule records, one after the other; 9 when it does not
// fit with its NUL, 45 for a record the rule model refuses.
FWStatus_t RuleRecordsText(const FWRule_* rules, unsigned count, char* buffer, unsigned size, unsigned form);

}  // namespace LumoFirewall
