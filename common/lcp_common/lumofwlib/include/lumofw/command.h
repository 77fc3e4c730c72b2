// Commands: every operation on the firewall module is one. A command writes
// its body behind a 12-byte command header, is sent alone (`execute`) or in
// a command list, and reads its reply in place (`checkCmdReply`).
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lumofw/lib_handle.h"
#include "lumofw/object.h"

namespace LumoFirewall {

// Command numbers (the module's command table).
enum FWCommand : int {
  kCmdUnknown = 0,
  kCmdGetRuleSetCount = 1,
  kCmdGetRuleSetList = 2,
  kCmdCreateRuleSet = 3,
  kCmdGetRootRuleSet = 4,
  kCmdSetRootRuleSet = 5,
  kCmdClearRuleSet = 6,
  kCmdDestroyRuleSet = 7,
  kCmdGetRuleCountOfRuleSet = 8,
  kCmdGetRuleSetInfo = 9,
  kCmdGetRuleOfRuleSet = 10,
  kCmdGetStatOfRuleSet = 11,
  kCmdGetDlbOfRuleSet = 12,
  kCmdCreateAddrSet = 13,
  kCmdDestroyAddrSet = 14,
  kCmdGetAddrSetTypeAndSize = 15,
  kCmdGetAddrSetInfo = 16,
  kCmdGetAddressOfAddrSet = 17,
  kCmdGetAddrValidOfAddrSet = 18,
  kCmdGetAddressStatOfAddrSet = 19,
  kCmdGetAddrSetCount = 20,
  kCmdGetAddrSetList = 21,
  kCmdGetAddrSetStatList = 22,
  kCmdCreateSpoofGuard = 25,
  kCmdDeleteSpoofGuard = 26,
  kCmdCheckSpoofGuard = 27,
  kCmdGetSpoofGuardStat = 28,
  kCmdClearRootRuleSet = 36,
  kCmdConfigSharedAddrSet = 44,
  kCmdGetSharedAddrSet = 45,
  kCmdSetAddrSetCfg = 46,
  kCmdGetElementsOfContainer = 56,
  kCmdDestroyAllRuleSet = 61,
  kCmdSetRuleSetJump = 62,
  kCmdGetRuleSetJump = 63,
  kCmdClearRuleSetJump = 64,
  kCmdClearAddrSet = 65,
  kCmdDestroyAllAddrSet = 66,
  kCmdCreateContainer = 76,
  kCmdLast = 94,
};

// The command-name table (95 rows), for log lines.
const char* CommandName(int command);

class CLumoFWCmd : public ILumoFWObject {
 public:
  explicit CLumoFWCmd(marrow_port_* port);
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  virtual int getCommand() const = 0;
  virtual bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned reserved) = 0;
  virtual void checkCmdReply(const void* reply, unsigned length) {}
  // Sends the command alone; on 0 the reply stays until releaseCmdBuffer.
  virtual FWStatus_t execute(CLumoFWLibHandle* handle, void** reply, unsigned* replyLength, void* channelArgument);

  bool setMARROWPort(marrow_port_* port, bool force);
  const marrow_port_& port() const { return m_port; }
  std::string marrowportToString(const char* prefix) const;
  static bool releaseCmdBuffer(CLumoFWLibHandle* handle, const void* reply);

 protected:
  marrow_port_ m_port{};
  marrow_port_ m_initialPort{};
};

// A command whose fixed body is built by one function.
class CLumoFWFixedCmd : public CLumoFWCmd {
 public:
  unsigned getMsgSize() const override { return m_size; }
  int getType() const override { return kObjCommandBase + getCommand(); }
  int getCommand() const override { return m_command; }
  bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) override;

 protected:
  CLumoFWFixedCmd(marrow_port_* port, int command, unsigned size) : CLumoFWCmd(port), m_command(command), m_size(size) {}
  // Fills a zeroed body of getMsgSize() bytes.
  virtual void fill(uint8_t* body) const = 0;
  std::string portText(const char* prefix) const { return marrowportToString(prefix); }
  std::string fromText(unsigned start) const { return start ? " from " + std::to_string(start) : ""; }
  int m_command;
  unsigned m_size;
};

// An ordered list of commands it owns, evaluated against one filter.
class CLumoFWCmdList : public ILumoFWObject {
 public:
  CLumoFWCmdList() = default;
  ~CLumoFWCmdList() override;
  CLumoFWCmdList(const CLumoFWCmdList&) = delete;
  CLumoFWCmdList& operator=(const CLumoFWCmdList&) = delete;

  unsigned getMsgSize() const override;
  int getType() const override { return kObjCommandList; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;

  bool addCmd(CLumoFWCmd* cmd);
  bool insertCmd(CLumoFWCmd* cmd);
  void mergeCmdList(CLumoFWCmdList& other);
  size_t size() const { return m_cmds.size(); }
  CLumoFWCmd* at(size_t i) const { return m_cmds[i]; }

  // Batch when "lumofwlib_exec_batch_cmd" says so (read once per process).
  FWStatus_t eval(fwlibhandle_* handle, marrow_port_* port, void* channelArgument);
  FWStatus_t evalSingleCmd(fwlibhandle_* handle, marrow_port_* port, void* channelArgument);
  FWStatus_t evalBatchCmd(fwlibhandle_* handle, marrow_port_* port, void* channelArgument);

  static constexpr unsigned kBatchBufferSize = 256000;

 private:
  std::vector<CLumoFWCmd*> m_cmds;
};

// Distinct ids in ascending order, written as u32 each.
class CLumoFWIDList : public ILumoFWObject {
 public:
  unsigned getMsgSize() const override;
  int getType() const override { return kObjIDList; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  bool addID(unsigned id);
  size_t count() const { return m_ids.size(); }
  bool operator<(const CLumoFWIDList& other) const;

 private:
  std::set<unsigned> m_ids;
};

// The frame of an exported function: exceptions become statuses, with the
// api component's exit line.
FWStatus_t ApiGuard(const char* function, const std::function<FWStatus_t()>& body);

// Executes `cmd`, hands its reply to `copy` and gives the message back.
FWStatus_t ExecuteAndRead(fwlibhandle_* handle, CLumoFWCmd& cmd, void* channelArgument,
                          const std::function<void(const uint8_t* reply, unsigned length)>& copy);
// The same for a command whose reply holds nothing for the caller.
inline FWStatus_t ExecuteAndRelease(fwlibhandle_* handle, CLumoFWCmd& cmd, void* channelArgument) {
  return ExecuteAndRead(handle, cmd, channelArgument, [](const uint8_t*, unsigned) {});
}

}  // namespace LumoFirewall
