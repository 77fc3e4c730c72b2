// What every object of the model shares: its size in a message, its type
// code, its text and how it writes itself into a message.
#pragma once

#include <string>

namespace LumoFirewall {

// One number space for the whole model.
enum FWObjectType : int {
  kObjAddressFirst = 0,
  kObjAddressLast = 18,
  kObjProtocol = 19,
  kObjRuleAction = 20,
  kObjRule = 21,
  kObjRuleList = 22,
  kObjCommandBase = 23,  // a command is 23 + its command-name row
  kObjSpecMin = 118,
  kObjSpecL4Port = 119,
  kObjSpecL4PortRange = 120,
  kObjSpecL4PortSet = 121,
  kObjSpecTCPFlags = 122,
  kObjSpecTCPOptions = 123,
  kObjSpecICMPType = 124,
  kObjSpecStateless = 125,
  kObjSpecDSCP = 126,
  kObjSpecStrict = 127,
  kObjSpecSloppy = 128,
  kObjSpecMax = 129,
  kObjSpecList = 130,
  kObjCommandList = 131,
  kObjConnectionList = 132,
  kObjIDList = 133,
  kObjAddressList = 135,
  kObjAttribute = 136,
  kObjContainerElement = 138,
  kObjContainer = 139,
};

class ILumoFWObject {
 public:
  virtual ~ILumoFWObject() = default;
  virtual unsigned getMsgSize() const = 0;
  virtual int getType() const = 0;
  virtual std::string toString() const = 0;
  // Writes at most `length` bytes at `buffer`; false when the room is short.
  virtual bool toMessage(void* buffer, unsigned length, unsigned* written) = 0;
};

}  // namespace LumoFirewall
