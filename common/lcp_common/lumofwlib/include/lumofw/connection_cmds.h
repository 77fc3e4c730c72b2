// A filter's connections: counted, read as 260-byte flow records in pages,
// their actions set by list, by filter or all at once, cleared, and asked for
// their inspection state.
//
// Bodies (host order unless said):
//   count (23)   16 zero | reply: 4 count
//   stat (24)    0 flags (1 all states) | 4 first state id (network) | 12 asked
//                | 16 returned | 20, 24 totals | 28 body size | 32 records
//   list (37)    0 count | 4 set (reply) | 8 connection tuples, 40 each
//   clear (43)   0 cleared (reply)
//   filter (67)  0 filter (80) | 80 result (reply)
//   all (68)     0 result (reply)
//   dpi (78)     0 count | 4 found (reply) | 8 slots, 16 each
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lumofw/command.h"

namespace LumoFirewall {

static_assert(sizeof(FWConnection_) == FW_CONN_RECORD_SIZE && sizeof(FWConnFilter_) == FW_CONN_FILTER_SIZE &&
              sizeof(FWConnDPISlot_) == FW_DPI_SLOT_SIZE);

enum : int {
  kCmdGetConnectionCount = 23,
  kCmdGetConnectionStat = 24,
  kCmdSetConnectionByList = 37,
  kCmdClearAllConnection = 43,
  kCmdSetConnectionByFilter = 67,
  kCmdSetAllConnection = 68,
  kCmdGetConnectionDPIInfo = 78,
};

enum : unsigned { FW_CONN_STAT_HEAD_SIZE = 32, FW_CONN_LIST_HEAD_SIZE = 8, FW_DPI_IDS_MAX = 100 };

// Orders tuples by their 40 bytes, so a set of them is well defined.
struct CLumoFWConnectionCompare {
  bool operator()(const FWConnection_* a, const FWConnection_* b) const;
};

// Connection tuples the list owns, each kept once.
class CLumoFWConnectionList : public ILumoFWObject {
 public:
  CLumoFWConnectionList() = default;
  ~CLumoFWConnectionList() override;
  CLumoFWConnectionList(const CLumoFWConnectionList&) = delete;
  CLumoFWConnectionList& operator=(const CLumoFWConnectionList&) = delete;

  unsigned getMsgSize() const override;
  int getType() const override { return kObjConnectionList; }
  std::string toString() const override;
  bool toMessage(void* buffer, unsigned length, unsigned* written) override;
  bool operator<(const CLumoFWConnectionList& other) const;

  // Takes `record`; an exact duplicate of a held one is freed at once.
  bool addConnection(const FWConnection_* record);
  unsigned count() const { return unsigned(m_records.size()); }

 private:
  std::set<const FWConnection_*, CLumoFWConnectionCompare> m_records;
};

// The shape every connection command shares: fixed body size and command code.
class CLumoFWConnectionCmd : public CLumoFWCmd {
 public:
  int getType() const override { return kObjCommandBase + getCommand(); }
  int getCommand() const override { return m_command; }
  bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) override;

 protected:
  CLumoFWConnectionCmd(marrow_port_* port, int command) : CLumoFWCmd(port), m_command(command) {}
  // Fills a zeroed body of getMsgSize() bytes; false when it cannot.
  virtual bool fill(uint8_t* body, unsigned room) = 0;

 private:
  int m_command;
};

class CLumoFWCmdGetConnectionCount : public CLumoFWConnectionCmd {
 public:
  CLumoFWCmdGetConnectionCount(marrow_port_* port, FWConnFilter_*)
      : CLumoFWConnectionCmd(port, kCmdGetConnectionCount) {}
  unsigned getMsgSize() const override { return 16; }
  std::string toString() const override { return "describe connection count" + marrowportToString("of"); }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  // The filter is not read: the module counts every connection.
  bool fill(uint8_t*, unsigned) override { return true; }
};

class CLumoFWCmdGetConnectionStat : public CLumoFWConnectionCmd {
 public:
  // Throws CIntegerOverflowException when `count` records do not fit 32 bits.
  CLumoFWCmdGetConnectionStat(marrow_port_* port, FWConnFilter_*, unsigned count, unsigned long firstStateId);
  unsigned getMsgSize() const override { return FW_CONN_STAT_HEAD_SIZE + FW_FLOW_RECORD_SIZE * m_count; }
  std::string toString() const override;
  void checkCmdReply(const void* reply, unsigned length) override;
  // The records a reply claims, never more than were asked for.
  unsigned returned(const void* reply, unsigned length) const;

 private:
  bool fill(uint8_t* body, unsigned room) override;
  unsigned m_count;
  unsigned long m_first;
};

class CLumoFWCmdSetConnectionByList : public CLumoFWConnectionCmd {
 public:
  CLumoFWCmdSetConnectionByList(marrow_port_* port, unsigned count, const FWConnection_* records);
  CLumoFWCmdSetConnectionByList(marrow_port_* port, CLumoFWConnectionList* list);
  unsigned getMsgSize() const override { return FW_CONN_LIST_HEAD_SIZE + m_list->getMsgSize(); }
  std::string toString() const override;

 private:
  bool fill(uint8_t* body, unsigned room) override;
  std::unique_ptr<CLumoFWConnectionList> m_list;
};

class CLumoFWCmdClearAllConnection : public CLumoFWConnectionCmd {
 public:
  explicit CLumoFWCmdClearAllConnection(marrow_port_* port) : CLumoFWConnectionCmd(port, kCmdClearAllConnection) {}
  unsigned getMsgSize() const override { return 4; }
  std::string toString() const override { return "clear all connection"; }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  bool fill(uint8_t*, unsigned) override;
};

class CLumoFWCmdSetConnectionByFilter : public CLumoFWConnectionCmd {
 public:
  CLumoFWCmdSetConnectionByFilter(marrow_port_* port, const FWConnFilter_* filter);
  unsigned getMsgSize() const override { return FW_CONN_FILTER_SIZE + 4; }
  std::string toString() const override { return "set connection " + marrowportToString("of"); }

 private:
  bool fill(uint8_t* body, unsigned room) override;
  FWConnFilter_ m_filter{};
};

class CLumoFWCmdSetAllConnection : public CLumoFWConnectionCmd {
 public:
  explicit CLumoFWCmdSetAllConnection(marrow_port_* port) : CLumoFWConnectionCmd(port, kCmdSetAllConnection) {}
  unsigned getMsgSize() const override { return 4; }
  std::string toString() const override { return "set all connection" + marrowportToString("of"); }

 private:
  bool fill(uint8_t*, unsigned) override { return true; }
};

class CLumoFWCmdGetConnectionDPIInfo : public CLumoFWConnectionCmd {
 public:
  explicit CLumoFWCmdGetConnectionDPIInfo(marrow_port_* port) : CLumoFWConnectionCmd(port, kCmdGetConnectionDPIInfo) {}
  unsigned getMsgSize() const override { return FW_CONN_LIST_HEAD_SIZE + FW_DPI_SLOT_SIZE * unsigned(m_ids.size()); }
  std::string toString() const override;
  void checkCmdReply(const void* reply, unsigned length) override;
  // False, with nothing added, once more than 100 are held.
  bool addStateID(unsigned long id);
  // False, with nothing added, when `n` is above 100.
  bool addStateID(const unsigned long* ids, unsigned n);

 private:
  bool fill(uint8_t* body, unsigned room) override;
  std::vector<unsigned long> m_ids;
};

}  // namespace LumoFirewall
