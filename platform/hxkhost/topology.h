// The ports a host program connects, from host.yaml and from the admin
// socket, with their back ends:
//
//   backend: none | tap | packet   # tap: made in netns; packet: an existing interface
//   ifname: tap1                   # default: the port's name
//   netns: vm1                     # the namespace the interface is (or goes) in
//   mac: 02:00:00:00:00:01         # the vNIC's address
//   vm: 4201-abcd                  # the VM's UUID; index: 0 its vNIC position
//   vifId: vif-1                   # the VIF id the vNIC connects with (what a
//                                  # logical port's attachment names)
//   alias: web-1                   # the distributed switch's name of the port
//   vlanOffload: true              # tags between metadata and frame, as a NIC does
//   link: up | down                # an uplink's link at connect
//   client: vnic | hxknic          # hxknic: a kernel NIC of a netstack (the
//                                  # interface of that name in the netstack's namespace)
//   vlan: 0                        # the switch's VLAN of the port, 0-4095
//   rxfilter: allmulti,01:00:5e:01:02:03  # a vNIC's receive filter beyond its
//                                  # address, broadcast and neighbour groups:
//                                  # allmulti, promiscuous, groups it joined
//
// Admin requests served here (one line each, replies "ok ..." or "error ..."):
//   vnic connect PORTSET NAME [key=value ...]   (keys as above, plus uplink, zvPort)
//   vnic disconnect NAME
//   vnic migrate NAME PORTSET    the same VM back end, a new port on PORTSET;
//                                its filters' saved state goes with it
//   vnic migrate NAME HOST PORTSET  the vNIC handed to the migration peer
//                                HOST (peer_link.h) with its filters' saved
//                                state; gone here once HOST took it, back on
//                                its port here when HOST did not
//   vnic arrive PORTSET NAME ...  a vNIC handed here by a peer (vnic_transfer.h)
//   vnic reconfigure NAME AGENT drop|pass [PARAM=VALUE ...]
//                                the vNIC's filter of AGENT given a new
//                                failure policy (what its frames get while
//                                the agent cannot take them) and parameters
//                                (in order, replacing the old; at most 16,
//                                names and values of at most 255 characters);
//                                the agent is told its configuration changed
//   link up|down NAME            an uplink's link state
//   dump                         every portset and port on one line
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hxk/pktfil_host.h"
#include "hxk/port_host.h"
#include "hxk/status.h"
#include "platform/hxkhost/peer_link.h"

namespace hxk {

struct PortConfig {
  std::string name;
  bool uplink = false;
  std::string zvPort;
  std::string backend = "none";
  std::string ifname;
  std::string netns;
  std::string mac;
  std::string vm;
  uint32_t index = 0;
  std::string alias;
  bool vlanOffload = false;
  bool linkUp = true;
  std::string vifId;  // the VIF id its vNIC connects with
  bool hxknic = false;  // the client is a kernel NIC, not a vNIC
  int vlan = -1;        // -1: the switch keeps no VLAN of the port
  std::string rxfilter; // empty: what a guest's driver asks for by default
};

// Sets one key of a port; false with the reason when the key or its value
// is not one of the above.
bool SetPortKey(PortConfig* port, const std::string& key, const std::string& value, std::string* why);

class Topology {
 public:
  // Connects a port, making its back end; HXK_NOT_FOUND for an unknown
  // portset, HXK_EXISTS for a name in use, HXK_BAD_PARAM when the back end
  // cannot be made (the reason in *why).
  HXK_ReturnStatus Connect(const std::string& portset, const PortConfig& port, std::string* why);
  HXK_ReturnStatus Disconnect(const std::string& name, std::string* why);
  HXK_ReturnStatus Migrate(const std::string& name, const std::string& portset, std::string* why);
  // The other hosts MigrateTo may hand a vNIC to.
  void SetMigrationPeers(std::vector<MigrationPeer> peers) { peers_ = std::move(peers); }
  // HXK_NOT_FOUND for an unknown port or peer; HXK_FAILURE when the peer
  // did not take the vNIC (its reply or the reason in *why). *peerPort: the
  // port the peer gave it.
  HXK_ReturnStatus MigrateTo(const std::string& name, const std::string& peer, const std::string& portset,
                             std::string* peerPort, std::string* why);
  // A vNIC a peer hands here: connected on its portset, told a restore is
  // coming, then given its filters' state. A filter that does not take its
  // state undoes the connect (HXK_FAILURE), so the peer keeps the vNIC.
  HXK_ReturnStatus Arrive(const std::string& portset, const PortConfig& port,
                          const std::vector<net::PktfilFilterState>& states, std::string* why);
  HXK_ReturnStatus Link(const std::string& name, bool up, std::string* why);
  // The "vnic reconfigure" request's words; HXK_NOT_FOUND for an unknown
  // vNIC or agent, or no filter of the agent on the vNIC.
  HXK_ReturnStatus Reconfigure(const std::vector<std::string>& words, std::string* why);
  std::string Dump();
  // The VM UUID texts of the connected vNICs, one per vNIC, in port-name order.
  std::vector<std::string> VmUuids() const;
  // The admin requests above; words[0] is the verb.
  std::string Admin(const std::vector<std::string>& words);
  // Disconnects every port, clears every switch property, and destroys every
  // portset (before the modules that run them are unloaded).
  void DestroyAll();

 private:
  struct Connected {
    PortConfig config;
    std::string portset;
    hxk_PortID id = HXK_PORT_INVALID;
    std::shared_ptr<hxk::net::Backend> backend;
  };
  HXK_ReturnStatus Attach(const std::string& portset, Connected* c, std::string* why);
  static HXK_ReturnStatus OpenBackend(Connected* c, std::string* why);
  // The port connected again with its back end and given its filters'
  // state, as a move that came to nothing; erased when that fails too.
  void Reattach(const std::string& name, const std::string& portset,
                const std::vector<net::PktfilFilterState>& saved);
  static void Disable(const Connected& c);
  std::map<std::string, Connected> ports_;
  std::vector<MigrationPeer> peers_;
};

}  // namespace hxk
