// The only writer of port-control Update messages: property changes, lists
// and container entries cut into messages of at most 10240 bytes, the
// messages of one call chained by the more flag into one batch (container
// entries go one message at a time), each handed to the owner's send.
//
// Budgets (10240 the largest message the agent announces):
//   property message  header 4 + flags 1 + element 4 + op 1, records 10230
//   port record 50 + properties; a value too large for the room left is cut
//     into slices of 10176 bytes (hxknic 18, slices of 10208), each slice a
//     record of its own in a message of its own; the module joins
//     consecutive one-property records of the same key
//   GNS property message 76 + property; a property above 10164 bytes is cut
//     into value slices of 10160
//   lists 9 + n x entry: 213 port ids, 639 hxknic names, 159 GNS ids, 212
//     container ids per port-container message (57 + 48 n), 67 container
//     entries (9 + 152 n)
// Buffers come from XMalloc, exactly sized and zeroed; a message handed to
// the owner is the link's from then on.
//
// No lock of its own: callers hold the agent's process-wide mutex.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "common/core/ref_counted.h"

namespace CfgAgent {

// One switch-port property {KCP port property key, bytes}.
struct PortPropertyValue {
  PortPropertyValue() = default;
  PortPropertyValue(uint16_t key, const void* bytes, size_t length)
      : key(key), value(static_cast<const char*>(bytes), length) {}
  // A non-empty text keeps its terminating NUL; an empty text is no bytes.
  PortPropertyValue(uint16_t key, const std::string& text)
      : key(key), value(text.empty() ? std::string() : std::string(text.c_str(), text.size() + 1)) {}
  PortPropertyValue(PortPropertyValue&&) = default;
  PortPropertyValue& operator=(PortPropertyValue&&) = default;
  PortPropertyValue(const PortPropertyValue&) = default;
  PortPropertyValue& operator=(const PortPropertyValue&) = default;
  bool operator==(const PortPropertyValue&) const = default;

  uint16_t key = 0;
  std::string value;
};

// Merges order values by key, then by value bytes (a proper prefix first).
bool operator<(const PortPropertyValue& a, const PortPropertyValue& b);

// One container entry of the container-interface configuration.
struct CorvaneVifEntry {
  std::string cifId;
  std::string containerPortId;
  std::string vmPortId;
  uint16_t vlan = 0;
  uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
};

// Where every port-control message leaves: the configuration app's link.
class IConfigApp {
 public:
  virtual void SendToDataplane(uint8_t* msg) = 0;
  virtual ~IConfigApp() = default;
};

// Switch-port (target kind 1) or hxknic (any other kind) property changes,
// per port id or hxknic name in ascending order, each list in the order
// added. Operation 1 update, 2 delete, anything else full sync.
struct MarrowEntityUpdate {
  static constexpr uint32_t KIND_PORT = 1;
  static constexpr uint32_t KIND_HXKNIC = 2;
  uint32_t targetKind = KIND_PORT;
  uint32_t operation = 1;
  std::map<std::string, std::list<PortPropertyValue>> ports;
};

// Adds the values to the port's list (the port is added when absent): each
// new value, in the list's order, goes before the first existing value that
// orders after it, the rest at the end; of two equal values the existing
// one stays first.
void AddPortProperties(MarrowEntityUpdate& update, const std::string& portId,
                       const std::list<PortPropertyValue>& properties);

// One switch-wide property: its switch (empty: every switch), and one
// property element {u16 key, u16 length, value} in an XMalloc buffer (none
// for an item that only names its switch). The sender frees the buffer.
struct GnsPropertyItem {
  std::string gnsId;
  uint8_t* buffer = nullptr;
  uint32_t length = 0;
};
// An item whose element holds key and value.
GnsPropertyItem MakeGnsPropertyItem(const std::string& gnsId, uint16_t key, const void* value, size_t valueLength);
void FreeGnsPropertyItems(std::list<GnsPropertyItem>& items);

class IKCPMsgConvertor {
 public:
  virtual void SendToDataplane(uint8_t* msg) = 0;
  virtual ~IKCPMsgConvertor() = default;
};

class KCPMsgConvertor : public ozn::RefCounted<KCPMsgConvertor, ozn::IRefCountable>, public IKCPMsgConvertor {
 public:
  static constexpr size_t MSG_BUDGET = 10240;
  static constexpr size_t PROPERTY_OVERHEAD = 10;
  static constexpr size_t RECORD_BUDGET = 10230;
  static constexpr size_t GNS_SPLIT_THRESHOLD = 10164;
  static constexpr size_t GNS_VALUE_SLICE = 10160;
  static constexpr size_t LIST_BUDGET = 10231;
  static constexpr size_t PORT_IDS_PER_MSG = 213;
  static constexpr size_t HXKNIC_NAMES_PER_MSG = 639;
  static constexpr size_t GNS_IDS_PER_MSG = 159;
  static constexpr size_t CIF_IDS_PER_MSG = 212;
  static constexpr size_t CONTAINERS_PER_MSG = 67;

  explicit KCPMsgConvertor(IConfigApp* owner) : owner_(owner) {}

  void SendToDataplane(uint8_t* msg) override;
  void SendMsg(uint8_t* msg) { SendToDataplane(msg); }

  bool SendUpdate(const MarrowEntityUpdate& update);
  // A port's properties built for its resync, sent as a full sync of the
  // port (operation 3); a failure is logged with the port.
  bool SendPortResync(MarrowEntityUpdate& update, const std::string& portId);
  // Takes the items' buffers.
  bool SendGnsPropertyUpdate(uint8_t operation, std::list<GnsPropertyItem>& items);
  bool SendGnsListFullSync(const std::list<std::string>& gnsIds);
  bool SendPortListFullSync(const std::list<std::string>& containerPortIds, const std::list<std::string>& portIds,
                            const std::list<std::string>& hxknicNames);
  bool SendEmptyUpdate(uint16_t elementType);
  // Consume the list (not the entries).
  bool BuildCorvaneVifMsg(std::list<CorvaneVifEntry*>& entries);
  bool BuildCifListMsg(std::list<std::string>& containerPortIds, const std::string& vifPortId);

  // One record of a property message: an entity and the properties (or the
  // value slice) it carries.
  struct Slice {
    uint16_t key;
    const char* data;
    size_t length;
  };
  struct Record {
    const std::string* id;
    std::vector<Slice> properties;
    size_t length;  // header included
  };
  using Group = std::vector<Record>;
  static std::vector<Group> SplitUpdate(const MarrowEntityUpdate& update);

 private:
  // A list of fixed-width entries in messages of `perMsg`, element `type`,
  // each entry with its last byte NUL; the more flag on all but the last.
  bool SendList(uint16_t elementType, const std::list<std::string>& entries, size_t width, size_t perMsg);

  IConfigApp* owner_;
};

}  // namespace CfgAgent
