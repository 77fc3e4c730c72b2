// Container commands: create a container with its elements, and read a
// container's elements back as texts. The create head is the address-set
// create head (fw_records.h), the elements its TLV chain.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lumofw/command.h"
#include "lumofw/container.h"

namespace LumoFirewall {

class CLumoFWCmdCreateContainer : public CLumoFWCmd {
 public:
  CLumoFWCmdCreateContainer(marrow_port_* port, const std::string& name, FWContainerType type);
  unsigned getMsgSize() const override;
  int getType() const override { return 99; }
  int getCommand() const override { return kCmdCreateContainer; }
  std::string toString() const override;
  bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) override;
  void checkCmdReply(const void* reply, unsigned length) override;
  // Takes the element whether or not the container keeps it.
  void addElement(CLumoFWContainerElement* element) { m_container->addElement(element); }
  const CLumoFWContainer& container() const { return *m_container; }
  const uint32_t* transaction() const { return m_txn; }

 private:
  std::string m_description;
  std::unique_ptr<CLumoFWContainer> m_container;
  uint32_t m_txn[6] = {};
};

class CLumoFWCmdGetElementsOfContainer : public CLumoFWCmd {
 public:
  // `count` elements the caller can take in `replySize` bytes of chain.
  CLumoFWCmdGetElementsOfContainer(marrow_port_* port, const std::string& name, FWContainerType type, unsigned count,
                                   unsigned replySize);
  unsigned getMsgSize() const override;
  int getType() const override { return 79; }
  int getCommand() const override { return kCmdGetElementsOfContainer; }
  std::string toString() const override { return "get elements of container \n"; }
  bool writeCmdBody(void* body, unsigned room, unsigned* written, unsigned) override;
  void checkCmdReply(const void* reply, unsigned length) override;
  // On success `*count` is the number of strings stored.
  bool elementsToCharArray(char** out, unsigned capacity, unsigned* count) const;
  const CLumoFWContainer& container() const { return *m_container; }

 private:
  unsigned m_count;
  unsigned m_replySize;
  std::unique_ptr<CLumoFWContainer> m_container;
};

}  // namespace LumoFirewall
