// The small switches of a filter: debug levels, TCP strict, ICMP error drop,
// the export version and intrusion-detection mode.
#define LUMOFW_UNIT "LumoFWCmdDebug"
#include "lumofw/debug_cmds.h"

#include "bytes.h"
#include "lumofw/exceptions.h"
#include "lumofw/log.h"

const char* g_lumofw_debug_component_names[FW_DEBUG_COMPONENTS] = {
    "fastpath", "rule", "table", "icmp",   "tcp",    "udp",    "ioctl",    "norm",     "rpc", "ftp", "oracle",
    "tftp",     "ospf", "msg2pf", "layer7", "layer4", "layer3", "layer2", "valtry", "syncache", "lb",  "tbr"};

namespace LumoFirewall {

namespace {

constexpr unsigned kAllComponents = 255;
constexpr const char* kVerboseNames[] = {"unknown", "dp", "cp"};

void CheckLevel(unsigned level) {
  if (level >= kDebugLevels) throw CUnsupportedException("unsupported debug level");
}

bool ReplyBit(const void* reply) { return (*static_cast<const uint8_t*>(reply) & 1) != 0; }

}  // namespace

// Component in bytes 0-2, level in the low four bits of byte 3.
void CLumoFWComponentLevelCmd::fill(uint8_t* body) const {
  WriteAt(body, uint32_t((m_component & 0xFFFFFFu) | ((m_level & 0xFu) << 24)));
}

CLumoFWCmdEnableVerbose::CLumoFWCmdEnableVerbose(marrow_port_* port, unsigned component, unsigned level)
    : CLumoFWComponentLevelCmd(port, kCmdEnableVerbose, component, level) {
  if (component != kVerboseDataPath && component != kVerboseControlPath)
    throw CUnsupportedException("unsupported debug component");
  CheckLevel(level);
}

std::string CLumoFWCmdEnableVerbose::toString() const {
  return std::string("debug ") + kVerboseNames[m_component] + " " + std::to_string(m_level);
}

CLumoFWCmdDebugComponent::CLumoFWCmdDebugComponent(marrow_port_* port, unsigned component, unsigned level)
    : CLumoFWComponentLevelCmd(port, kCmdDebugComponent, component, level) {
  if (component >= FW_DEBUG_COMPONENTS && component != kAllComponents)
    throw CUnsupportedException("unsupported debug component");
  CheckLevel(level);
}

std::string CLumoFWCmdDebugComponent::toString() const {
  const char* name = m_component == kAllComponents ? "all" : g_lumofw_debug_component_names[m_component];
  return std::string("debug ") + name + " " + std::to_string(m_level);
}

void CLumoFWCmdDebugStatus::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < FW_DEBUG_COMPONENTS) return;
  const auto* levels = static_cast<const uint8_t*>(reply);
  Locks::ScopedLock hold(g_lumofw_pretty_printing_mutex);
  if (!g_lumofw_pretty_printing) return;
  auto print = [](const char* format, auto... args) {
    g_lumofw_pretty_printing(g_lumofw_pretty_printing_context, format, args...);
  };
  print("Filter debug status:\n");
  print("    %-10s %-6s\n", "comp", "level");
  for (unsigned c = 0; c < FW_DEBUG_COMPONENTS; ++c)
    print("    %-10s %-6d\n", g_lumofw_debug_component_names[c], int(levels[c]));
}

void CLumoFWCmdGetTCPStrict::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < 4) return;
  PrettyPrint("tcp strict: %s\n", ReplyBit(reply) ? "enabled" : "disabled");
}

void CLumoFWCmdGetIDSMode::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < 4) return;
  PrettyPrint("IDS Mode : %s\n", ReplyBit(reply) ? "enable" : "disable");
}

void CLumoFWCmdSetValtryExportver::fill(uint8_t* body) const { WriteAt(body, m_version); }

void CLumoFWCmdGetValtryExportver::fill(uint8_t* body) const { WriteAt(body, m_request); }

void CLumoFWCmdGetValtryExportver::checkCmdReply(const void* reply, unsigned length) {
  if (reply == nullptr || length < 4) return;
  PrettyPrint("Current export version: %u\n", ReadAt<uint32_t>(reply));
}

}  // namespace LumoFirewall
