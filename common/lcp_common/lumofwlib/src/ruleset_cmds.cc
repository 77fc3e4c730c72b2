// Rule-set commands: bodies, texts and the root rule set's jump rules.
#define LUMOFW_UNIT "LumoFWCmdCreateRuleSet"
#include "lumofw/ruleset_cmds.h"

#include <strings.h>

#include <cstring>

#include "lumofw/exceptions.h"
#include "lumofw/log.h"
#include "lumofw/marrow_port.h"

namespace LumoFirewall {

namespace {

constexpr unsigned kHead = sizeof(fw_create_ruleset_body_);
constexpr uint8_t kOpenAndCommit = 0x03;

// The head of a create body with the rules the list wrote behind it.
bool WriteCreate(void* body, unsigned room, const FWRuleSetID_t* name, uint64_t generation, CLumoFWRuleList& list,
                 unsigned* listWritten) {
  auto* bytes = static_cast<uint8_t*>(body);
  fw_create_ruleset_body_ head{};
  if (name) head.name = *name;
  head.generation = generation;
  head.txnFlags = kOpenAndCommit;
  *listWritten = 0;
  if (!list.toMessage(bytes + kHead, room - kHead, listWritten)) return false;
  head.count = *listWritten / FW_RULE_RECORD_SIZE;
  std::memcpy(bytes, &head, sizeof head);
  return true;
}

std::string PortText(const marrow_port_& port) {
  char text[128];
  fw_marrowport2str(&port, text, sizeof text);
  return text;
}

// One jump rule of the root: any protocol of its layer, stateless.
CLumoFWRule* JumpRule(unsigned id, bool layer3, const FWRuleSetID_t& target) {
  auto* conn = new CLumoFWProtocolSpecList(FW_SPEC_DIR_CONN);
  conn->addSpec(new CLumoFWProtocolSpecStateless());
  return new CLumoFWRule(id, int32_t(id), FW_DIR_INOUT, new CLumoFWProtocol(layer3), conn, nullptr, nullptr, nullptr,
                         nullptr, new CLumoFWRuleActionJumpto(&target), true, false, nullptr, nullptr, nullptr, 0, 0);
}

}  // namespace

FWRuleSetID_t RuleSetName(const char* name) {
  if (name == nullptr) throw CIDTooLongException("");
  FWRuleSetID_t id{};
  if (strlen(name) >= sizeof id.name) throw CIDTooLongException(name);
  std::memcpy(id.name, name, strlen(name));
  return id;
}

std::string NameText(const FWRuleSetID_t& id) { return std::string(id.name, strnlen(id.name, sizeof id.name)); }

// ---- Create ----

CLumoFWCmdCreateRuleSet::CLumoFWCmdCreateRuleSet(marrow_port_* port, FWRuleSetID_t name, FWRuleSetID_t jumpto,
                                                 CLumoFWRuleList* list)
    : CLumoFWCmd(port), m_name(name), m_jumpto(jumpto), m_list(list ? list : new CLumoFWRuleList(false)) {}

CLumoFWCmdCreateRuleSet::CLumoFWCmdCreateRuleSet(marrow_port_* port, FWRuleSetID_t name, FWRuleSetID_t jumpto)
    : CLumoFWCmdCreateRuleSet(port, name, jumpto, nullptr) {}

CLumoFWCmdCreateRuleSet::CLumoFWCmdCreateRuleSet(marrow_port_* port, const char* name, CLumoFWRuleList* list)
    : CLumoFWCmd(port), m_jumpto{}, m_list(list ? list : new CLumoFWRuleList(false)) {
  m_name = RuleSetName(name);
}

CLumoFWCmdCreateRuleSet::CLumoFWCmdCreateRuleSet(marrow_port_* port, const char* name)
    : CLumoFWCmdCreateRuleSet(port, name, nullptr) {}

unsigned CLumoFWCmdCreateRuleSet::getMsgSize() const { return kHead + m_list->getMsgSize(); }

std::string CLumoFWCmdCreateRuleSet::toString() const {
  std::string out = "create ruleset " + NameText(m_name) + marrowportToString("for");
  if (m_jumpto.name[0] != '\0') out += " jumpto " + NameText(m_jumpto);
  if (m_list->getRuleCount() > 0) out += " with {\n" + m_list->toString() + "\n}\n";
  return out;
}

bool CLumoFWCmdCreateRuleSet::writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) {
  if (body == nullptr || room < getMsgSize()) return false;
  unsigned listWritten = 0;
  if (!WriteCreate(body, room, &m_name, m_generation, *m_list, &listWritten)) return false;
  if (written) *written = kHead + listWritten;
  return true;
}

void CLumoFWCmdCreateRuleSet::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < kHead) return;
  fw_create_ruleset_body_ head;
  std::memcpy(&head, reply, sizeof head);
  if ((head.txnFlags & kOpenAndCommit) == kOpenAndCommit) {
    std::memset(m_tickets, 0, sizeof m_tickets);
    return;
  }
  std::memcpy(m_tickets, head.tickets, sizeof m_tickets);
  LUMOFW_DEBUG(kLogCmd, 0, "transaction id: 0x%08x, 0x%08x, 0x%08x, 0x%08x\n", m_tickets[0], m_tickets[1],
               m_tickets[2], m_tickets[3]);
}

// ---- Root ----

CLumoFWCmdSetRootRuleSet::CLumoFWCmdSetRootRuleSet(marrow_port_* port) : CLumoFWCmd(port) {}

CLumoFWCmdSetRootRuleSet::CLumoFWCmdSetRootRuleSet(marrow_port_* port, FWRuleSetID_t layer3, FWRuleSetID_t layer2)
    : CLumoFWCmd(port) {
  if (layer3.name[0] == '\0' && layer2.name[0] == '\0') {
    throw CUnsupportedException(FW_STATUS_INVALID_ARGUMENT, "root ruleset name is empty");
  }
  m_layer3 = layer3;
  m_layer2 = layer2;
  m_layer3.name[sizeof m_layer3.name - 1] = '\0';
  m_layer2.name[sizeof m_layer2.name - 1] = '\0';
  unsigned id = 1;
  if (m_layer3.name[0] != '\0') m_list.addRule(JumpRule(id++, true, m_layer3));
  if (m_layer2.name[0] != '\0') m_list.addRule(JumpRule(id, false, m_layer2));
}

unsigned CLumoFWCmdSetRootRuleSet::getMsgSize() const { return kHead + m_list.getMsgSize(); }

std::string CLumoFWCmdSetRootRuleSet::toString() const {
  const std::string l3 = NameText(m_layer3), l2 = NameText(m_layer2);
  std::string out = "set root ruleset " + (l3.empty() ? std::string("\"\"") : l3);
  if (strcasecmp(l2.c_str(), (l3 + "_L2").c_str()) != 0) out += " and " + (l2.empty() ? std::string("\"\"") : l2);
  return out + " for marrowport " + PortText(port());
}

bool CLumoFWCmdSetRootRuleSet::writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) {
  if (body == nullptr || room < getMsgSize()) return false;
  unsigned listWritten = 0;
  if (!WriteCreate(body, room, nullptr, 0, m_list, &listWritten)) return false;
  if (written) *written = getMsgSize();
  return true;
}

// ---- Fixed bodies ----

std::string CLumoFWCmdClearRootRuleSet::toString() const {
  return "clear root ruleset of marrowport " + PortText(port());
}

void CLumoFWRuleSetCmd::fill(uint8_t* body) const {
  std::memcpy(body, &m_name, sizeof m_name);
  if (getCommand() == kCmdSetRuleSetJump) {
    std::memcpy(body + sizeof m_name, &m_jumpto, sizeof m_jumpto);
  }
}

}  // namespace LumoFirewall
