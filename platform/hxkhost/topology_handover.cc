// A vNIC handed between two hosts: the source's side (MigrateTo) and the
// destination's (Arrive).
#include <cstdio>

#include "hxk/port_host.h"
#include "platform/hxkhost/topology.h"
#include "platform/hxkhost/vnic_transfer.h"

namespace hxk {

// Relies on the entry for name still being in ports_ with its config intact: MigrateTo clears just
// the id and the back end, and operator[] would quietly add a blank port for an unknown name.
void Topology::Reattach(const std::string& name, const std::string& portset,
                        const std::vector<net::PktfilFilterState>& saved) {
  Connected& c = ports_[name];
  std::string why;
  // The port has no id yet, so the filters' expectation is keyed by VM and vNIC index. It has to
  // stand before Attach, and is withdrawn below whether or not the connect worked.
  net::PktfilExpectRestore(c.config.vm, c.config.index, !saved.empty());
  HXK_ReturnStatus st = OpenBackend(&c, &why);
  if (st == HXK_OK) st = Attach(portset, &c, &why);
  net::PktfilExpectRestore(c.config.vm, c.config.index, false);
  if (st != HXK_OK) {
    std::fprintf(stderr, "hxkhost: %s lost: cannot connect it again: %s\n", name.c_str(), why.c_str());
    ports_.erase(name);
    return;
  }
  // A failure here is only logged; the port stays connected.
  if (net::PktfilRestorePortStates(c.id, saved) != HXK_OK)
    std::fprintf(stderr, "hxkhost: %s back without all of its filters' state\n", name.c_str());
}

HXK_ReturnStatus Topology::MigrateTo(const std::string& name, const std::string& peer, const std::string& portset,
                                     std::string* peerPort, std::string* why) {
  auto it = ports_.find(name);
  if (it == ports_.end()) {
    *why = "no port " + name;
    return HXK_NOT_FOUND;
  }
  const MigrationPeer* to = nullptr;
  for (const MigrationPeer& p : peers_)
    if (p.name == peer) to = &p;
  if (to == nullptr) {
    *why = "no migration peer " + peer;
    return HXK_NOT_FOUND;
  }
  Connected& c = it->second;
  const std::string from = c.portset;
  // Read while c.id still names a connected port; after DisconnectPort there is nothing left to
  // save from, and Reattach needs this copy too.
  const std::vector<net::PktfilFilterState> saved = net::PktfilSavePortStates(c.id);
  // The VM stops here before it runs there: its port goes and its back end
  // is let go, since the other host opens the same interface.
  Disable(c);
  net::Switch::Get().DisconnectPort(c.id);
  c.id = HXK_PORT_INVALID;
  c.backend.reset();
  std::string reply;
  if (!AskPeer(to->socket, ArriveRequest(portset, c.config, saved), &reply, why)) {
    *why = peer + ": " + *why;
    Reattach(name, from, saved);
    return HXK_FAILURE;
  }
  // The reply must start with "ok " including the space: "ok 12" yields the port "12", while a
  // bare "ok" counts as a refusal.
  if (reply.rfind("ok ", 0) != 0) {
    *why = peer + ": " + reply;
    Reattach(name, from, saved);
    return HXK_FAILURE;
  }
  *peerPort = reply.substr(3);
  // c and it dangle from here on.
  ports_.erase(name);
  return HXK_OK;
}

HXK_ReturnStatus Topology::Arrive(const std::string& portset, const PortConfig& port,
                                  const std::vector<net::PktfilFilterState>& states, std::string* why) {
  net::PktfilExpectRestore(port.vm, port.index, !states.empty());
  HXK_ReturnStatus st = Connect(portset, port, why);
  net::PktfilExpectRestore(port.vm, port.index, false);
  if (st != HXK_OK) return st;
  st = net::PktfilRestorePortStates(ports_[port.name].id, states);
  if (st != HXK_OK) {
    std::string ignored;
    // Disconnect's own reason goes to a throwaway string, so *why reports the restore that failed.
    Disconnect(port.name, &ignored);
    const char* text = hxk_StatusName(st);
    *why = std::string("filter state not taken: ") + (text ? text : "HXK_FAILURE");
    return HXK_FAILURE;
  }
  return HXK_OK;
}

}  // namespace hxk
