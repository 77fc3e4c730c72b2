// What the agent sends the overlay module over its channel, through the
// module's handlers: one host per process runs the overlay on a switch with
// two ports of network 5001, and one agent connection with an open session
// carries every input (opened again when the module closes it).
//
// Input: messages, each a byte picking its type (the channel's types and
// any other), a big-endian u16 body length (cut to what is left) and the
// body; the fuzzer writes each header's length right, so the bytes reach
// the handlers rather than the framing. A state query after them waits
// until the module has handled them all.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gnl2_agent.h"
#include "overlay_fuzz_host.h"
#include "ozn_gnl2_channel.h"

namespace {

const uint16_t kTypes[] = {GNL2_MSG_CONFIGURE,       GNL2_MSG_VNI_MEMBERSHIP, GNL2_MSG_LINK_CHANGE,
                           GNL2_MSG_UPDATE,          GNL2_MSG_QUERY,          GNL2_MSG_NOTIFICATION,
                           GNL2_MSG_STATE_QUERY,     GNL2_MSG_SESSION_CTRL,   GNL2_MSG_RD_MEMBERSHIP,
                           GNL2_MSG_INSTANCE_CHANGE, GNL2_MSG_GLOBAL_REPLICATION, GNL2_MSG_CONTROLLER_IP};

struct FuzzHost : gnl2fuzz::OverlayFuzzHost {
  std::unique_ptr<gnl2test::Agent> agent;
  uint32_t session = 0;

  static FuzzHost& Get() {
    static FuzzHost* h = Make();
    return *h;
  }

  // The agent's connection, with a session open.
  gnl2test::Agent& Connected() {
    if (!agent) {
      agent = std::make_unique<gnl2test::Agent>();
      std::string why;
      if (!agent->Connect(&why)) Fail(("channel: " + why).c_str());
      agent->Send(gnl2test::SessionCtrl(GNL2_SESSION_OPEN, ++session));
    }
    return *agent;
  }

  // Waits for the module's state report, reading past what else it sends;
  // false when the connection has gone.
  bool Settle() {
    if (!agent->Send(gnl2test::StateQuery())) return false;
    for (;;) {
      gnl2test::Bytes m = agent->Next();
      if (m.empty()) return false;
      if (gnl2wire::Be16(m.data()) == GNL2_MSG_STATE_REPORT) return true;
    }
  }

 private:
  static FuzzHost* Make() {
    auto* h = new FuzzHost;
    h->StartOverlay("gnl2-channel-fuzz");
    for (int i = 1; i <= 2; ++i) h->AddVm(i);
    return h;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  FuzzHost& h = FuzzHost::Get();
  gnl2test::Agent& agent = h.Connected();
  bool sent = true;
  for (size_t at = 0; at + 3 <= size && sent;) {
    const uint8_t pick = data[at];
    const uint16_t type = pick < sizeof kTypes / sizeof *kTypes ? kTypes[pick] : pick;
    size_t len = (static_cast<size_t>(data[at + 1]) << 8) | data[at + 2];
    at += 3;
    if (len > size - at) len = size - at;
    sent = agent.Send(gnl2test::Msg(type, gnl2test::Bytes(data + at, data + at + len)));
    at += len;
  }
  if (!sent || !h.Settle()) h.agent.reset();  // the module closed it
  h.host->drainEvents();
  h.CheckPanics();
  return 0;
}
