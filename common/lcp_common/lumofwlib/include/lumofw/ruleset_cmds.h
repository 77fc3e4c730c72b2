// Commands that change a filter's rule sets: create one with its rules, set
// or clear the root, destroy one or all, empty one, set or clear a jump.
//
// Create (3), 176-byte head then the rule records:
//   0 zero (64) | 64 name (64) | 128 generation u64 | 136 rule count
//   | 140 flags (bit 0 open, bit 1 commit) | 144 six tickets | 168 reply word
#pragma once

#include <memory>
#include <string>

#include "lumofw/command.h"
#include "lumofw/rule_builder.h"

namespace LumoFirewall {

// Builds the requests that change rule sets, each with a one-line text of itself. Create and
// set-root have bodies that grow with their rule list, so they compute their size and write the
// body themselves. The others have a fixed size given to the base constructor and only fill in
// their names, if they have any. Names travel as 64-byte FWRuleSetID_t values, made from text by
// RuleSetName and printed by NameText.
FWRuleSetID_t RuleSetName(const char* name);  // CIDTooLongException past 63 characters
std::string NameText(const FWRuleSetID_t& id);

// Owns its rule list, and through rules() more rules can be added before the command is written.
class CLumoFWCmdCreateRuleSet : public CLumoFWCmd {
 public:
  CLumoFWCmdCreateRuleSet(marrow_port_* port, FWRuleSetID_t name, FWRuleSetID_t jumpto, CLumoFWRuleList* list);
  CLumoFWCmdCreateRuleSet(marrow_port_* port, FWRuleSetID_t name, FWRuleSetID_t jumpto);
  CLumoFWCmdCreateRuleSet(marrow_port_* port, const char* name, CLumoFWRuleList* list);
  CLumoFWCmdCreateRuleSet(marrow_port_* port, const char* name);
  // Depends on the rules held at the time of the call, so add them all before sizing a buffer. By
  // the layout above, three rules take 176 + 3 * 952 = 3032 bytes.
  unsigned getMsgSize() const override;
  int getType() const override { return int(kObjCommandBase) + int(kCmdCreateRuleSet); }
  int getCommand() const override { return kCmdCreateRuleSet; }
  std::string toString() const override;
  bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) override;
  void checkCmdReply(const void* reply, unsigned length) override;
  // Dereferences m_list without a check, so every constructor has to leave a list in place.
  CLumoFWRuleList& rules() { return *m_list; }
  // Points into the command and is valid only as long as the command lives. There are six values.
  const uint32_t* tickets() const { return m_tickets; }

 private:
  FWRuleSetID_t m_name;
  FWRuleSetID_t m_jumpto;
  std::unique_ptr<CLumoFWRuleList> m_list;
  // Six 32-bit values make 24 bytes, which fill the head from 144 up to the reply word at 168.
  uint32_t m_tickets[6] = {};
  uint64_t m_generation = 0;
};

// Sent as a create of the root rule set holding the jump rules.
class CLumoFWCmdSetRootRuleSet : public CLumoFWCmd {
 public:
  explicit CLumoFWCmdSetRootRuleSet(marrow_port_* port);
  CLumoFWCmdSetRootRuleSet(marrow_port_* port, FWRuleSetID_t layer3, FWRuleSetID_t layer2);
  unsigned getMsgSize() const override;
  // Type and command differ on purpose: the type still identifies this object as a set-root, while
  // getCommand gives the code of the create that is sent.
  int getType() const override { return int(kObjCommandBase) + int(kCmdSetRootRuleSet); }
  int getCommand() const override { return kCmdCreateRuleSet; }
  std::string toString() const override;
  bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) override;
  const CLumoFWRuleList& rules() const { return m_list; }

 private:
  FWRuleSetID_t m_layer3{};
  FWRuleSetID_t m_layer2{};
  // A list that is not borrowed, since the jump rules are made for this command and have no other
  // owner.
  CLumoFWRuleList m_list{false};
};

class CLumoFWCmdClearRootRuleSet : public CLumoFWFixedCmd {
 public:
  explicit CLumoFWCmdClearRootRuleSet(marrow_port_* port) : CLumoFWFixedCmd(port, kCmdClearRootRuleSet, 4) {}
  std::string toString() const override;

 private:
  // There are no arguments to write, yet the body still has the four bytes announced to the base.
  void fill(uint8_t*) const override {}
};

class CLumoFWCmdDestroyAllRuleSet : public CLumoFWFixedCmd {
 public:
  explicit CLumoFWCmdDestroyAllRuleSet(marrow_port_* port) : CLumoFWFixedCmd(port, kCmdDestroyAllRuleSet, 4) {}
  std::string toString() const override { return "destroy all ruleset " + marrowportToString("of"); }

 private:
  void fill(uint8_t*) const override {}
};

// The commands that name one rule set (and a jump target).
class CLumoFWRuleSetCmd : public CLumoFWFixedCmd {
 protected:
  // The size must match what fill writes. fill gets only a pointer, so it must not store the jump
  // target for a 64-byte command, where the second name would run past the end. Commands without a
  // target leave it zeroed.
  CLumoFWRuleSetCmd(marrow_port_* port, int command, unsigned size, FWRuleSetID_t name, FWRuleSetID_t jumpto = {})
      : CLumoFWFixedCmd(port, command, size), m_name(name), m_jumpto(jumpto) {}
  void fill(uint8_t* body) const override;
  FWRuleSetID_t m_name;
  FWRuleSetID_t m_jumpto;
};

class CLumoFWCmdDestroyRuleSet : public CLumoFWRuleSetCmd {
 public:
  CLumoFWCmdDestroyRuleSet(marrow_port_* port, FWRuleSetID_t name)
      : CLumoFWRuleSetCmd(port, kCmdDestroyRuleSet, 64, name) {}
  std::string toString() const override { return "destroy ruleset " + NameText(m_name) + marrowportToString("of"); }
};

class CLumoFWCmdClearRuleSet : public CLumoFWRuleSetCmd {
 public:
  // The name takes 64 of the 72 bytes, which leaves eight behind it.
  CLumoFWCmdClearRuleSet(marrow_port_* port, FWRuleSetID_t name) : CLumoFWRuleSetCmd(port, kCmdClearRuleSet, 72, name) {}
  std::string toString() const override {
    return "clear rule of ruleset " + NameText(m_name) + marrowportToString("of");
  }
};

class CLumoFWCmdSetRuleSetJump : public CLumoFWRuleSetCmd {
 public:
  // Two names of 64 bytes, hence 128: first the rule set to change, then its jump target.
  CLumoFWCmdSetRuleSetJump(marrow_port_* port, FWRuleSetID_t name, FWRuleSetID_t jumpto)
      : CLumoFWRuleSetCmd(port, kCmdSetRuleSetJump, 128, name, jumpto) {}
  std::string toString() const override {
    return "set jumpto of ruleset " + NameText(m_name) + " as " + NameText(m_jumpto) + " " + marrowportToString("of");
  }
};

class CLumoFWCmdClearRuleSetJump : public CLumoFWRuleSetCmd {
 public:
  CLumoFWCmdClearRuleSetJump(marrow_port_* port, FWRuleSetID_t name)
      : CLumoFWRuleSetCmd(port, kCmdClearRuleSetJump, 64, name) {}
  std::string toString() const override {
    return "clear jumpto of ruleset " + NameText(m_name) + marrowportToString("of");
  }
};

}  // namespace LumoFirewall
