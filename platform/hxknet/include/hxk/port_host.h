// Host side of portsets and ports: creating them, back ends, the rank order.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hxk/port.h"

namespace hxk {
class Host;
}

namespace hxk::net {

// Where a port's output frames go. Receives the list and owns its packets.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void Write(hxk_PortID port, hxk_PktList* list) = 0;
  // Told once the port it serves is connected, and before that port is
  // disconnected: a back end that delivers input starts and stops here.
  virtual void Attach(hxk_PortID port) {}
  virtual void Detach(hxk_PortID port) {}
};

// In-memory back end: keeps the bytes of every frame written.
class MemPort : public Backend {
 public:
  void Write(hxk_PortID port, hxk_PktList* list) override;
  std::vector<std::vector<uint8_t>> Take();
  size_t Count();

 private:
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> frames_;
};

// A port on a Linux interface (a veth end, say) through an AF_PACKET socket:
// frames written to the port leave by the interface, and frames arriving
// there become the port's input, in batches of up to 64, on a reader thread
// of the host that connected the port. The kernel strips 802.1Q tags into
// packet metadata before a packet socket sees them; the reader puts them back.
// Frames the interface sends are not read back.
class PacketPort : public Backend {
 public:
  // Opens the socket on `ifname` in the named network namespace (empty: the
  // process's own). Null, with the reason in *error, when that fails.
  static std::shared_ptr<PacketPort> Open(const std::string& ifname, const std::string& netns,
                                          std::string* error);
  ~PacketPort() override;

  void Write(hxk_PortID port, hxk_PktList* list) override;
  void Attach(hxk_PortID port) override;
  void Detach(hxk_PortID port) override;

  struct Counters {
    uint64_t rx = 0, tx = 0, txErrors = 0;
  };
  Counters counters() const;

 private:
  PacketPort(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}
  void Read(void* host, hxk_PortID port);
  void Stop();

  int fd_;
  int stopFd_;
  std::mutex mu_;
  std::thread reader_;
  std::atomic<uint64_t> rx_{0}, tx_{0}, txErrors_{0};
};

// The host's poll worlds, one per PCPU (the host's count): back ends that
// read from a descriptor hand it to the least loaded one instead of running
// a thread each, and their input then runs as that PCPU.
class PollWorlds {
 public:
  explicit PollWorlds(hxk::Host& host);
  ~PollWorlds();
  static PollWorlds& Of(hxk::Host& host);
  // `ready` runs on the world whenever fd is readable (level-triggered)
  // until Remove; returns a token, 0 when the descriptor cannot be watched.
  uint64_t Add(int fd, std::function<void()> ready);
  // Returns once `ready` no longer runs and never will; from inside `ready`
  // itself it does not wait.
  void Remove(uint64_t token);
  // The PCPU a token's descriptor is served on.
  unsigned PcpuOf(uint64_t token);

 private:
  struct World;
  hxk::Host& host_;
  std::mutex mu_;
  std::vector<std::unique_ptr<World>> worlds_;
  uint64_t next_ = 1;
};

// A tap whose other side is a VM: the interface is made inside the VM's
// network namespace (the frames the VM sends are the port's input) and the
// host keeps the descriptor. Frames carry their 802.1Q tags as bytes.
class TapPort : public Backend {
 public:
  // Null, with the reason in *error, when the tap cannot be made (no
  // /dev/net/tun, not root, no such namespace, the name taken). With `mac`
  // the tap takes that address.
  static std::shared_ptr<TapPort> Open(const std::string& ifname, const std::string& netns, std::string* error,
                                       const std::array<uint8_t, 6>* mac = nullptr);
  ~TapPort() override;

  void Write(hxk_PortID port, hxk_PktList* list) override;
  void Attach(hxk_PortID port) override;
  void Detach(hxk_PortID port) override;

  struct Counters {
    uint64_t rx = 0, tx = 0, txErrors = 0;
  };
  Counters counters() const;
  // The PCPU its input runs on while attached; -1 otherwise.
  int pcpu();

 private:
  explicit TapPort(int fd) : fd_(fd) {}
  void ReadBatch(hxk_PortID port);

  int fd_;
  std::mutex mu_;
  hxk::Host* host_ = nullptr;
  uint64_t token_ = 0;
  std::atomic<uint64_t> rx_{0}, tx_{0}, txErrors_{0};
};

// What the portset does with a port's input after the input chain.
using Dispatch = std::function<void(hxk_PortID src, hxk_PktList* list)>;

struct PortOptions {
  std::string name;
  bool uplink = false;
  std::shared_ptr<Backend> backend;  // null: output frames are released
  // 0: HXK_PORT_CLIENT_UPLINK for an uplink, else HXK_PORT_CLIENT_VNIC.
  uint32_t clientType = 0;
  std::string vmUUID = {};  // empty: no VM behind the port
  uint32_t vnicIndex = 0;
  std::string gnsPortId = {};    // set: a port the distributed switch knows
  hxk_PortID associatedPort = 0;  // a container port's VM port
  std::array<uint8_t, 6> mac = {};
  // For a class portset: enabled once connected; an uplink's link is up.
  bool enabled = true;
  bool linkUp = true;
  std::string alias = {};  // the distributed switch's name of the port; empty: name
  uint32_t vnicType = 0;   // the vNIC model (hxk_VNICTypeGet)
  uint32_t flags = 0;      // platform port flags at connect (HXK_PORT_FLAG_*)
  uint32_t uplinkFlags = 0;  // an uplink's driver flags (hxk_UplinkFlagsGet)
  std::vector<uint32_t> unsupportedServices = {};  // services an uplink's NIC refuses
  // An SR-IOV virtual function (flag HXK_PORT_FLAG_SRIOV_VF): its index on
  // its physical function, whose uplink is the port named pfUplink on the
  // same portset. A negative index: the platform knows no function for it.
  int32_t vfIndex = -1;
  std::string pfUplink = {};
  // Passthrough operations an uplink's driver fails (hxk_UplinkPTOp).
  std::vector<uint32_t> failingPTOps = {};
  // The client's receive filter; without it a vNIC with a MAC asks for
  // GuestReceiveFilter(mac), others for nothing.
  bool hasFrp = false;
  hxk_EthFRP frp = {};
  // VLAN offload, as a NIC does it: the first 802.1Q tag of a frame the back
  // end puts in moves into the packet's VLAN metadata, and metadata becomes
  // a tag again on the way out to the back end.
  bool vlanOffload = false;
  // The state flags the port-state change events of a zvPort carry (bit
  // value 2: the container interfaces behind this VM port are to be restored).
  uint32_t stateFlags = 0;
  // Port data the distributed switch gives a zvPort at connect, read back
  // through the property store until a module writes the key (the VM's VIF
  // id, say). A zvPort gets its alias as "com.talvor.common.port.alias"
  // unless listed here.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> gnsData = {};
  // The flags the distributed switch keeps for a zvPort from connect
  // (HXK_GNS_PORT_FLAG_*, link up say), until it sets others.
  uint32_t gnsFlags = 0;
  // Per-vNIC packet filters (hxk/pktfil.h): one for each agent named here,
  // made when the agent is registered and the port connected.
  struct PktfilConfig {
    std::string agent;
    uint32_t failurePolicy = 0;  // non-zero: pass what a missing slow path would get
    uint32_t endPointType = 0;   // 0: a VM's vNIC
    std::vector<std::pair<std::string, std::string>> params = {};  // name, value; by position
  };
  std::vector<PktfilConfig> pktfil = {};
};

// The port's connect data of that key (see PortOptions::gnsData).
bool PortConnectData(hxk_PortID port, const std::string& key, std::vector<uint8_t>* out);
// The port's connect flags (see PortOptions::gnsFlags); false for no port.
bool PortConnectFlags(hxk_PortID port, uint32_t* out);
// Runs `fn` once the calling thread holds no portset: at once if it holds
// none, else when it releases its last one.
void AfterPortsetsReleased(std::function<void()> fn);

struct PortsetOptions {
  std::string name;
  std::string className = "vswitch";
  std::string gnsId = {};  // set: a portset of a distributed switch
  uint32_t size = 0;       // port capacity; 0: the host's maximum
  uint32_t mtu = 1500;
  bool quillan = false;    // the enhanced datapath runs the portset
  // Facts of a distributed switch (only with gnsId).
  std::string alias = {};         // its name
  uint32_t version = 100;         // its version number
  std::string gnsClassName = {};  // its class; empty: className
  bool overlay = false;           // an overlay module is installed on it
};

// What a guest's driver asks for by default: its address, broadcast, and
// the groups its stack joins as the interface comes up (all hosts, all nodes
// and the solicited-node group of its link-local address). A vNIC port
// connected without a filter of its own has it.
hxk_EthFRP GuestReceiveFilter(const std::array<uint8_t, 6>& mac);

// A frame put in through a management port, with its metadata.
struct MgmtFrame {
  hxk_PortID port;
  std::vector<uint8_t> bytes;
  uint16_t vlan;
  uint32_t vni;
  hxk_PortID srcPort;
};

// A passthrough operation an uplink's driver was given for a virtual
// function: its port, the operation and the argument's bytes.
struct PTOp {
  hxk_PortID port;
  uint32_t op;
  std::vector<uint8_t> argument;
};

// A receive queue filter an uplink was given: the port it steers to.
struct UplinkPortFilter {
  hxk_PortID port;
  uint32_t type;
  std::array<uint8_t, 6> mac;
};

// A portset port as the host dump shows it.
struct PortInfo {
  hxk_PortID id = 0;
  std::string name;
  uint32_t index = 0;
  uint32_t clientType = 0;
  bool uplink = false;
  bool enabled = false;
  bool linkUp = false;
  bool blocked = false;
  uint32_t flags = 0;
  uint64_t stats[2][8] = {};
};

// All portsets and ports of the calling thread's host (see hxk::Host).
class Switch {
 public:
  static Switch& Get();

  hxk_Portset* CreatePortset(const std::string& name, Dispatch dispatch = {});
  hxk_Portset* CreatePortset(const PortsetOptions& options, Dispatch dispatch = {});
  void SetQuillan(hxk_Portset* ps, bool on);
  // The portset of that name, or null; the pointer is good until it is
  // destroyed.
  hxk_Portset* FindPortset(const std::string& name);
  std::vector<hxk_Portset*> Portsets();
  // Largest port capacity of a portset (hxk_PortsetGetMaxTotalPorts); for
  // portsets made afterwards. 1024 unless set.
  void SetMaxTotalPorts(uint32_t n);
  // Link state of an uplink port: posts the uplink event.
  void SetUplinkLink(hxk_PortID port, bool up);
  // Disconnects every port, then drops the portset and its client data.
  void DestroyPortset(hxk_Portset* ps);
  // The MTU hxk_PortsetGetMTU answers from now on.
  void SetPortsetMTU(hxk_Portset* ps, uint32_t mtu);
  // The portset becomes this host's part of a distributed switch: the
  // switch's facts of `facts` (gnsId, alias, version, gnsClassName) replace
  // its own; an empty gnsId makes it a portset of no switch again.
  void SetPortsetSwitch(hxk_Portset* ps, const PortsetOptions& facts);
  // HXK_PORT_INVALID when vmUUID does not fit hxk_VMUUIDGetMaxLength(), when
  // the portset is full or when gnsPortId is already in use on it.
  hxk_PortID ConnectPort(hxk_Portset* ps, PortOptions options);
  // Runs the pre-remove callbacks and removes the port's elements, posts
  // "port.disconnect.change", then drops the port's client data.
  void DisconnectPort(hxk_PortID port);

  // ---- portset classes and the port life cycle (portset_class.cc) ----
  // A class port's enable and disable.
  HXK_ReturnStatus SetPortEnabled(hxk_PortID port, bool enabled);
  // The client changes its receive filter: the class is told (update 2).
  HXK_ReturnStatus SetPortFRP(hxk_PortID port, const hxk_EthFRP& frp);
  // Any other update of the port's client, as the class gets it (slot 7).
  HXK_ReturnStatus UpdatePort(hxk_PortID port, uint32_t type, void* data);
  // What the class answered to the last filter.
  bool GetPortFRPAnswer(hxk_PortID port, hxk_EthFRP* answer);
  // Returns once every list queued with hxk_PortInputDeferred before the
  // call has been put in.
  void DrainDeferredInput();
  // Frames put in through a portset's management port since the last call
  // (the latest 4096); the portset's class switches them as that port's input.
  std::vector<MgmtFrame> TakeManagementInput();
  std::vector<PortInfo> Ports(hxk_Portset* ps);
  // The VLAN filter and services an uplink's driver was given.
  bool UplinkVlanFilter(hxk_PortID port, std::vector<uint8_t>* bitmap);
  std::vector<uint32_t> UplinkServices(hxk_PortID port);  // held now, ascending
  // Its port filters, in the order given, of ports still there.
  std::vector<UplinkPortFilter> UplinkPortFilters(hxk_PortID port);
  // The passthrough operations an uplink ran since the last call, in order
  // (failed ones too).
  std::vector<PTOp> TakeUplinkPTOps(hxk_PortID port);

  // ---- LAGs of the LACP service ----
  // A LAG port (client type HXK_PORT_CLIENT_LAG) named lagName.
  hxk_PortID CreateLag(hxk_Portset* ps, const std::string& lagName, uint32_t lagId, bool up = true);
  // Each of these changes the LACP state and posts its
  // "portset.lacp.lag.event" (types 4, 5, 6, 3 and 7).
  HXK_ReturnStatus LagAddMember(hxk_PortID lagPort, hxk_PortID uplink, bool memberUp = true);
  HXK_ReturnStatus LagRemoveMember(hxk_PortID uplink);
  HXK_ReturnStatus LagMemberLink(hxk_PortID uplink, bool up);
  HXK_ReturnStatus LagState(hxk_PortID lagPort, bool up);
  HXK_ReturnStatus LagUpdateId(hxk_PortID lagPort, uint32_t lagId);
  // Posts a LACP event as given, without changing any state.
  HXK_ReturnStatus PostLacpEvent(hxk_Portset* ps, const hxk_LACPLagEvent& event);

  // IOChain elements of that name are refused (HXK_NO_RESOURCES) until
  // allowed again or Reset(): a port that runs out of elements.
  void RefuseIOChainElement(const std::string& name, bool refuse = true);
  // The rank order as names, lowest first.
  std::vector<std::string> RankOrder();
  // Forget everything; for tests.
  void Reset();
};

}  // namespace hxk::net
