// Address-set commands: create, empty and destroy sets, count, list and
// describe them, read their addresses, validity and statistics, the shared
// mode and per-set options. Bodies are in fw_records.h.
#pragma once

#include <cstddef>
#include <memory>

#include "lumofw/address_list.h"
#include "lumofw/command.h"
#include "lumofw/lumofw.h"

namespace LumoFirewall {

FWAddrSetID_t AddrSetName(const char* name);  // CIDTooLongException past 37 characters
std::string NameText(const FWAddrSetID_t& id);

class CLumoFWCmdCreateAddrSet : public CLumoFWCmd {
 public:
  CLumoFWCmdCreateAddrSet(marrow_port_* port, FWAddrSetID_t name, FWAddrSetType_t type, CLumoFWAddressList* list);
  CLumoFWCmdCreateAddrSet(marrow_port_* port, FWAddrSetID_t name, FWAddrSetType_t type);
  CLumoFWCmdCreateAddrSet(marrow_port_* port, const char* name, FWAddrSetType_t type, CLumoFWAddressList* list);
  CLumoFWCmdCreateAddrSet(marrow_port_* port, const char* name, FWAddrSetType_t type);
  unsigned getMsgSize() const override;
  int getType() const override { return int(kObjCommandBase) + int(kCmdCreateAddrSet); }
  int getCommand() const override { return kCmdCreateAddrSet; }
  std::string toString() const override;
  bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) override;
  void checkCmdReply(const void* reply, unsigned length) override;
  bool addAddress(const FWAddress_* records, unsigned int count);
  const uint32_t* transaction() const { return m_txn; }
  // Kept for the caller; the body does not carry it.
  FWAddrSetType_t setType() const { return m_type; }

 private:
  FWAddrSetID_t m_name;
  FWAddrSetType_t m_type;
  std::unique_ptr<CLumoFWAddressList> m_list;
  uint32_t m_txn[6] = {};
};

class CLumoFWCmdDestroyAddrSet : public CLumoFWFixedCmd {
 public:
  CLumoFWCmdDestroyAddrSet(marrow_port_* port, FWAddrSetID_t name)
      : CLumoFWFixedCmd(port, kCmdDestroyAddrSet, 42), m_name(name) {}
  std::string toString() const override { return "destroy addrset " + NameText(m_name) + portText("of"); }

 private:
  void fill(uint8_t* body) const override;
  FWAddrSetID_t m_name;
};

class CLumoFWCmdClearAddrSet : public CLumoFWFixedCmd {
 public:
  CLumoFWCmdClearAddrSet(marrow_port_* port, FWAddrSetID_t name)
      : CLumoFWFixedCmd(port, kCmdClearAddrSet, 46), m_name(name) {}
  std::string toString() const override { return "delete all from addrset " + NameText(m_name) + portText("of"); }

 private:
  void fill(uint8_t* body) const override;
  FWAddrSetID_t m_name;
};

class CLumoFWCmdDestroyAllAddrSet : public CLumoFWFixedCmd {
 public:
  explicit CLumoFWCmdDestroyAllAddrSet(marrow_port_* port) : CLumoFWFixedCmd(port, kCmdDestroyAllAddrSet, 4) {}
  std::string toString() const override { return "destroy all addrset" + portText("of"); }

 private:
  void fill(uint8_t*) const override {}
};

class CLumoFWCmdGetAddrSetTypeAndSize : public CLumoFWFixedCmd {
 public:
  CLumoFWCmdGetAddrSetTypeAndSize(marrow_port_* port, FWAddrSetID_t name)
      : CLumoFWFixedCmd(port, kCmdGetAddrSetTypeAndSize, 50), m_name(name) {}
  std::string toString() const override { return "describe size of addrset " + NameText(m_name) + portText("of"); }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t* body) const override;
  FWAddrSetID_t m_name;
};

class CLumoFWCmdGetAddrSetInfo : public CLumoFWFixedCmd {
 public:
  CLumoFWCmdGetAddrSetInfo(marrow_port_* port, FWAddrSetID_t name)
      : CLumoFWFixedCmd(port, kCmdGetAddrSetInfo, 58), m_name(name) {}
  std::string toString() const override { return "describe info of addrset " + NameText(m_name) + portText("of"); }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t* body) const override;
  FWAddrSetID_t m_name;
};

// Queries whose reply is a list of `count` entries of one size after a head.
class CLumoFWListCmd : public CLumoFWFixedCmd {
 public:
  unsigned count() const { return m_count; }
  unsigned start() const { return m_start; }
  unsigned entrySize() const { return m_entry; }
  unsigned headSize() const { return m_head; }
  // The entries the reply claims, bounded by what was asked.
  unsigned returned(const void* reply) const;

 protected:
  CLumoFWListCmd(marrow_port_* port, int command, unsigned head, unsigned entry, unsigned count, unsigned start,
                 const char* overflowText);
  unsigned m_head, m_entry, m_count, m_start;
  unsigned m_returnedAt;
};

class CLumoFWCmdGetAddressOfAddrSet : public CLumoFWListCmd {
 public:
  CLumoFWCmdGetAddressOfAddrSet(marrow_port_* port, FWAddrSetID_t name, unsigned count, unsigned start);
  std::string toString() const override {
    return "describe address of addrset " + NameText(m_name) + portText("of") + fromText(m_start);
  }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t* body) const override;
  FWAddrSetID_t m_name;
};

class CLumoFWCmdGetAddrValidOfAddrSet : public CLumoFWListCmd {
 public:
  CLumoFWCmdGetAddrValidOfAddrSet(marrow_port_* port, FWAddrSetID_t name, unsigned count, unsigned start);
  std::string toString() const override {
    return "describe address valid of addrset " + NameText(m_name) + portText("of") + fromText(m_start);
  }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t* body) const override;
  FWAddrSetID_t m_name;
};

class CLumoFWCmdGetAddressStatOfAddrSet : public CLumoFWListCmd {
 public:
  CLumoFWCmdGetAddressStatOfAddrSet(marrow_port_* port, FWAddrSetID_t name, unsigned count, unsigned start,
                                    unsigned option);
  std::string toString() const override {
    return "describe stat of addrset " + NameText(m_name) + portText("of") + fromText(m_start);
  }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t* body) const override;
  FWAddrSetID_t m_name;
  unsigned m_option;
};

class CLumoFWCmdGetAddrSetCount : public CLumoFWFixedCmd {
 public:
  CLumoFWCmdGetAddrSetCount(marrow_port_* port, FWAddrSetType_t type);
  std::string toString() const override { return "describe count of addrset " + portText("of"); }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t* body) const override;
  FWAddrSetType_t m_setType;
};

class CLumoFWCmdGetAddrSetList : public CLumoFWListCmd {
 public:
  CLumoFWCmdGetAddrSetList(marrow_port_* port, FWAddrSetType_t type, unsigned count, unsigned start);
  std::string toString() const override { return "describe list of addrset " + portText("of") + fromText(m_start); }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t* body) const override;
  FWAddrSetType_t m_setType;
};

class CLumoFWCmdGetAddrSetStatList : public CLumoFWListCmd {
 public:
  CLumoFWCmdGetAddrSetStatList(marrow_port_* port, FWAddrSetType_t type, unsigned count, unsigned start);
  std::string toString() const override { return "describe stat of addrsets " + portText("of"); }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t* body) const override;
  FWAddrSetType_t m_setType;
};

class CLumoFWCmdConfigSharedAddrSet : public CLumoFWFixedCmd {
 public:
  CLumoFWCmdConfigSharedAddrSet(marrow_port_* port, bool enable)
      : CLumoFWFixedCmd(port, kCmdConfigSharedAddrSet, 4), m_enable(enable) {}
  std::string toString() const override { return m_enable ? "enable shared addrset" : "disable shared addrset"; }

 private:
  void fill(uint8_t* body) const override { body[0] = m_enable ? 1 : 0; }
  bool m_enable;
};

class CLumoFWCmdGetSharedAddrSet : public CLumoFWFixedCmd {
 public:
  explicit CLumoFWCmdGetSharedAddrSet(marrow_port_* port) : CLumoFWFixedCmd(port, kCmdGetSharedAddrSet, 4) {}
  std::string toString() const override { return "describe shared addrset"; }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t*) const override {}
};

class CLumoFWCmdSetAddrSetCfg : public CLumoFWFixedCmd {
 public:
  CLumoFWCmdSetAddrSetCfg(marrow_port_* port, const FWAddrSetCfg_* config)
      : CLumoFWFixedCmd(port, kCmdSetAddrSetCfg, 194), m_cfg(*config) {}
  std::string toString() const override { return "unimplemented"; }
  void checkCmdReply(const void* reply, unsigned length) override;

 private:
  void fill(uint8_t* body) const override;
  FWAddrSetCfg_ m_cfg;
};

}  // namespace LumoFirewall
