// A test agent of the port-control module's two channels: builders of what
// an agent sends, a decoder of what the module sends, and a connection that
// frames the stream. Built from the message tables of ozn_kcp.h only, so a
// test reads the module's bytes as a peer would.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ozn_kcp.h"

namespace ozn::kcp::testing {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;

void Put16(Bytes& b, uint16_t v);
void Put32(Bytes& b, uint32_t v);
uint16_t Get16(const uint8_t* p);
uint32_t Get32(const uint8_t* p);
// A text NUL-padded to width (cut to width).
void PutText(Bytes& b, const std::string& s, size_t width);
std::string Text(const uint8_t* p, size_t width);
// "0a 0b ..." for failure messages.
std::string Hex(const Bytes& b);

/* ---- agent to module ---- */
Bytes SessionCtrl(uint8_t ctl, uint32_t sessionId, uint16_t maxLen);
inline Bytes SessionOpen(uint32_t id, uint16_t maxLen = 10240) { return SessionCtrl(KCP_SESSION_OPEN, id, maxLen); }
Bytes Query();
Bytes Message(uint16_t type, const Bytes& body);
// An update message: flag byte, then the elements as given.
Bytes Update(const std::vector<Bytes>& elements, bool more = false);
// An element: {type, length incl. head} then the payload.
Bytes Element(uint16_t type, const Bytes& payload);

struct Prop {
  uint16_t key;
  Bytes value;
};
inline Bytes Text0(const std::string& s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}
Bytes Props(const std::vector<Prop>& props);
struct PortRecord {
  std::string id;  // zvPort id (48) or hxknic name (16)
  std::vector<Prop> props;
};
// Element 2 (port records) or 4 (hxknic records).
Bytes PropElement(uint16_t type, uint8_t op, const std::vector<PortRecord>& records);
// Elements 3, 5, 8, 10: ids of the given width.
Bytes ListElement(uint16_t type, size_t width, const std::vector<std::string>& ids);
Bytes PortContainerListElement(const std::string& vmZvPortId, const std::vector<std::string>& ids);
Bytes GnsElement(const std::string& gnsId, uint8_t op, const std::vector<Prop>& props);
struct ContainerRecord {
  std::string cifId, zvPortId, vmZvPortId;
  uint16_t vlan = 0;
  Mac mac{};
};
Bytes ContainerElement(const std::vector<ContainerRecord>& records);

// The health agent's channel.
Bytes ShaRegister(uint16_t op, uint8_t eventType);

/* ---- module to agent ---- */
struct Binding {
  bool v4 = true;
  std::array<uint8_t, 16> addr{};
  Mac mac{};
  uint16_t vlan = 0;
  uint8_t method = 0;
  uint64_t learnedMs = 0;
};
struct VifRecord {
  std::string vifId, zvPortId, switchId, parentVifId;
  uint8_t type = 0;
  uint16_t recordLen = 0;
  std::optional<uint8_t> status;
  std::optional<std::vector<Mac>> macs;
  std::optional<std::vector<Binding>> bindings;
};
struct UplinkRecord {
  std::string zvPortId, switchId, clientName, alias;
};
struct Decoded {
  bool ok = false;          // every length held
  std::string error;        // why not
  uint16_t type = 0;
  uint16_t length = 0;
  // Session control.
  uint8_t ctl = 0;
  uint32_t sessionId = 0;
  uint16_t maxLen = 0;
  // Update.
  bool more = false;
  uint16_t elemType = 0;
  uint8_t op = 0;
  std::vector<VifRecord> vifs;
  std::vector<UplinkRecord> uplinks;
  // Notification.
  uint16_t note = 0;
  uint8_t dpStatus = 0;
  std::string name;  // zvPort id or hxknic name
  uint16_t syncType = 0;
  // Health agent notifications.
  std::string shaUplink, shaLag, shaPortset, shaGnsName, shaGnsId;
  uint16_t shaEvent = 0;
};
Decoded Decode(const Bytes& m);
Decoded DecodeSha(const Bytes& m);

/* ---- a connection to a channel under $HXK_ROOT/hxklink ---- */
class Channel {
 public:
  explicit Channel(const std::string& name);
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool Send(const Bytes& m);
  // The next whole message, or none within the time.
  std::optional<Bytes> Next(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Messages until (and with) the first for which stop holds.
  std::vector<Bytes> Until(const std::function<bool(const Decoded&)>& stop,
                           std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Opens a session and returns what the module sent up to and with the
  // full sync end (empty when it did not come).
  std::vector<Decoded> OpenSession(uint32_t id, uint16_t maxLen = 10240);
  // Asks the dataplane status: 0 in sync, 1 out of sync, -1 no answer.
  int DpStatus();
  // Messages already received and not taken.
  size_t Pending();

 private:
  void Read();
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> queue_;
  bool closed_ = false;
};

// The records of VIF updates, fragments joined as the agent joins them.
std::vector<VifRecord> JoinVifs(const std::vector<Decoded>& messages);

}  // namespace ozn::kcp::testing
