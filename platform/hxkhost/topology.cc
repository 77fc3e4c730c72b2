/*
 * Keeps the host's named ports on the process-wide switch and carries out the admin requests that
 * change them. Admin takes a request already split into words, checks it, calls the matching
 * operation and turns status and text into one reply line. Connect opens a back end and lets
 * Attach build the switch port; Migrate keeps that back end and runs Attach again on another
 * portset. ports_ ties each name to its config, back end and current port ID, so an entry has to
 * be removed or given a new ID whenever its port goes.
 */
#include "platform/hxkhost/topology.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "hxk/event.h"
#include "hxk/gns.h"
#include "hxk/gns_host.h"
#include "hxk/port_services.h"
#include "hxk/pktfil_agents.h"
#include "hxk/pktfil_host.h"
#include "hxk/portset_class.h"
#include "platform/hxkhost/vnic_transfer.h"

namespace hxk {

namespace {

// Accepts exactly the two given words. Any other word returns false and leaves *out as it was, so
// a caller can pass a config field directly without spoiling it.
bool ParseBool(const std::string& v, bool* out, const char* yes = "true", const char* no = "false") {
  if (v == yes) *out = true;
  else if (v == no) *out = false;
  else return false;
  return true;
}

// Each %2x takes one or two hex digits. The final %c exists to catch extra text: six bytes alone
// give a count of 6, anything after them gives 7, and "02:00:00" gives 3. *out is written only on
// success.
bool ParseMac(const std::string& text, std::array<uint8_t, 6>* out) {
  unsigned b[6];
  char tail;
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &tail) != 6)
    return false;
  for (int i = 0; i < 6; ++i) (*out)[i] = static_cast<uint8_t>(b[i]);
  return true;
}

// The class's own counter of frames a port put in that it dropped (its
// query 3, selector 6), when the portset's class answers it.
bool ClassDropped(hxk_Portset* ps, hxk_PortID port, uint64_t* out) {
  struct {
    uint32_t port, subtype, selector, reserved;
    uint64_t value;
  } q{port, 0, 6, 0, 0};
  if (hxk_PortsetQuery(ps, 3, &q) != HXK_OK) return false;
  *out = q.value;
  return true;
}

// A vNIC's receive filter: the guest's default, and what the comma list
// adds (allmulti, promiscuous, multicast addresses it joined).
bool ParseRxFilter(const std::string& text, const std::array<uint8_t, 6>& mac, hxk_EthFRP* out) {
  *out = net::GuestReceiveFilter(mac);
  std::stringstream in(text);
  // An empty text yields no words, which leaves the guest's default filter unchanged. An empty
  // word between two commas matches nothing and fails the whole list.
  for (std::string word; std::getline(in, word, ',');) {
    // An address counts only if the low bit of its first byte is set, which marks a group:
    // 01:00:5e:01:02:03 passes and 02:00:00:00:00:01 does not. The count is tested before the
    // copy, so a list that is too long fails instead of writing past the array. After a failure
    // *out may hold part of the list, so callers must not use it.
    std::array<uint8_t, 6> group;
    if (word == "allmulti") {
      out->flags |= HXK_ETH_FILTER_ALLMULTI;
    } else if (word == "promiscuous") {
      out->flags |= HXK_ETH_FILTER_PROMISC;
    } else if (ParseMac(word, &group) && (group[0] & 1) && out->multicastCount < HXK_ETH_MAX_EXACT_MULTICAST_ADDRS) {
      std::memcpy(out->multicastAddrs[out->multicastCount++], group.data(), 6);
    } else {
      return false;
    }
  }
  return true;
}

// What the distributed switch tells its modules of a zvPort.
uint32_t ZvPortFlags(bool enabled, bool linkUp) {
  // A state passed as false adds no bit, so callers always have to give both. Link passes enabled
  // as true for this reason: giving only the new link state would also drop the enabled flag.
  return (enabled ? HXK_GNS_PORT_FLAG_ENABLED : 0u) | (linkUp ? HXK_GNS_PORT_FLAG_LINK_UP : 0u);
}

// Success is "ok" or "ok TEXT", failure is "error NAME TEXT". A status without a name is reported
// as HXK_FAILURE, so the reply keeps its three parts.
std::string Reply(HXK_ReturnStatus status, const std::string& text) {
  if (status == HXK_OK) return text.empty() ? "ok" : "ok " + text;
  const char* name = hxk_StatusName(status);
  return std::string("error ") + (name ? name : "HXK_FAILURE") + " " + text;
}

constexpr char kReconfigureUsage[] = "vnic reconfigure NAME AGENT drop|pass [PARAM=VALUE ...]";

// A filter's failure policy by its word: what the filter's frames get while
// its agent cannot take them.
bool ParseFailurePolicy(const std::string& word, uint32_t* out) {
  if (word == "drop") *out = 0;
  else if (word == "pass") *out = 1;
  else return false;
  return true;
}

// PARAM=VALUE words, in order; what the agent could not be given whole is
// refused rather than cut.
HXK_ReturnStatus ParseFilterParams(const std::vector<std::string>& words, size_t from,
                                   std::vector<std::pair<std::string, std::string>>* out, std::string* why) {
  // The subtraction is unsigned, so from must not exceed the number of words. Reconfigure ensures
  // this by requiring five words before it passes 5.
  if (words.size() - from > pktfil::kFilterParamsMax) {
    *why = "at most " + std::to_string(pktfil::kFilterParamsMax) + " parameters";
    return HXK_LIMIT_EXCEEDED;
  }
  for (size_t i = from; i < words.size(); ++i) {
    // Only the first equals sign splits, so "a=b=c" gives the name "a" and the value "b=c". A
    // value may be empty, a name may not.
    const size_t eq = words[i].find('=');
    if (eq == std::string::npos || eq == 0) {
      *why = "PARAM=VALUE expected: " + words[i];
      return HXK_BAD_PARAM;
    }
    std::string name = words[i].substr(0, eq), value = words[i].substr(eq + 1);
    if (name.size() > pktfil::kFilterParamLengthMax || value.size() > pktfil::kFilterParamLengthMax) {
      *why = "parameter " + std::to_string(i - from) + ": a name or value has at most " +
             std::to_string(pktfil::kFilterParamLengthMax) + " characters";
      return HXK_LIMIT_EXCEEDED;
    }
    out->emplace_back(std::move(name), std::move(value));
  }
  return HXK_OK;
}

}  // namespace

// Checks one key and stores it in p. A bad value sets *why and leaves its field alone, but keys
// set by earlier calls stay, so a caller has to discard p after a failure. A repeated key
// overwrites the earlier value.
bool SetPortKey(PortConfig* p, const std::string& key, const std::string& value, std::string* why) {
  auto bad = [&](const std::string& text) {
    *why = text;
    return false;
  };
  if (key == "name") {
    if (value.empty()) return bad("a port needs a name");
    p->name = value;
  } else if (key == "uplink") {
    if (!ParseBool(value, &p->uplink)) return bad("uplink must be true or false");
  } else if (key == "zvPort") {
    p->zvPort = value;
  } else if (key == "backend") {
    if (value != "none" && value != "tap" && value != "packet") return bad("backend must be none, tap or packet");
    p->backend = value;
  } else if (key == "ifname") {
    p->ifname = value;
  } else if (key == "netns") {
    // A namespace is a name under /run/netns, never a path.
    if (value.find('/') != std::string::npos || value == "." || value == "..") return bad("netns must be a name");
    p->netns = value;
  } else if (key == "mac") {
    std::array<uint8_t, 6> m;
    // m serves only for the check. The config keeps the text, and Attach parses it again when it
    // needs the bytes.
    if (!ParseMac(value, &m)) return bad("mac must be six hex bytes with colons");
    p->mac = value;
  } else if (key == "vm") {
    p->vm = value;
  } else if (key == "index") {
    char* end = nullptr;
    unsigned long v = std::strtoul(value.c_str(), &end, 10);
    // strtoul gives 0 for an empty string, hence the separate test, and *end shows whether digits
    // were followed by other text, as in "2x". A negative number or one that overflows comes out
    // huge and fails the upper limit.
    if (value.empty() || *end != '\0' || v > 64) return bad("index must be 0 to 64");
    p->index = static_cast<uint32_t>(v);
  } else if (key == "alias") {
    p->alias = value;
  } else if (key == "vlanOffload") {
    if (!ParseBool(value, &p->vlanOffload)) return bad("vlanOffload must be true or false");
  } else if (key == "link") {
    if (!ParseBool(value, &p->linkUp, "up", "down")) return bad("link must be up or down");
  } else if (key == "vifId") {
    p->vifId = value;
  } else if (key == "client") {
    if (value != "vnic" && value != "hxknic") return bad("client must be vnic or hxknic");
    p->hxknic = value == "hxknic";
  } else if (key == "vlan") {
    char* end = nullptr;
    unsigned long v = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || v > 4095) return bad("vlan must be 0 to 4095");
    p->vlan = static_cast<int>(v);
  } else if (key == "rxfilter") {
    hxk_EthFRP frp{};
    // The mac key may still follow, so an address of zeros is used for this check. Attach parses
    // the list again with the port's own address.
    if (!ParseRxFilter(value, std::array<uint8_t, 6>{}, &frp))
      return bad("rxfilter is a list of allmulti, promiscuous and at most 29 multicast addresses");
    p->rxfilter = value;
  } else {
    return bad("unknown port key \"" + key + "\"");
  }
  return true;
}

// The port's disable comes with its disconnect: the switch's flag goes
// first, as modules read it while they let the port go.
void Topology::Disable(const Connected& c) {
  // Only ports with a zvPort were given these flags, so there is nothing to clear on others. The
  // ID must still be valid, so callers run this before DisconnectPort.
  if (!c.config.zvPort.empty()) gns::SetPortFlags(c.id, ZvPortFlags(false, false));
}

// Turns c's config into switch options, connects the port and stores its ID and portset in c. The
// back end has to be set already, and c is not added to ports_ here: Connect does that, while
// Migrate passes an entry that is already there.
HXK_ReturnStatus Topology::Attach(const std::string& portset, Connected* c, std::string* why) {
  hxk_Portset* ps = net::Switch::Get().FindPortset(portset);
  if (ps == nullptr) {
    *why = "no portset " + portset;
    return HXK_NOT_FOUND;
  }
  const PortConfig& p = c->config;
  net::PortOptions o;
  o.name = p.name;
  o.uplink = p.uplink;
  o.backend = c->backend;
  o.vmUUID = p.vm;
  o.vnicIndex = p.index;
  o.gnsPortId = p.zvPort;
  o.alias = p.alias;
  o.vlanOffload = p.vlanOffload;
  o.linkUp = p.linkUp;
  // The distributed switch tells its modules a zvPort's link from the start,
  // and that the host enabled it (ports are connected enabled).
  if (!p.zvPort.empty()) o.gnsFlags = ZvPortFlags(o.enabled, p.linkUp);
  // Runs before the filters below because both need the address. Without a mac key o.mac keeps its
  // default.
  if (!p.mac.empty()) ParseMac(p.mac, &o.mac);
  // A hxknic port ignores rxfilter and gets the fixed filter below. For a vNIC without one, hasFrp
  // is left at its default.
  if (!p.hxknic && !p.rxfilter.empty()) {
    o.hasFrp = ParseRxFilter(p.rxfilter, o.mac, &o.frp);
  }
  if (p.hxknic) {
    o.clientType = HXK_PORT_CLIENT_TCPIP;
    // The host's stack programs its interface's filter as it opens it; the
    // switch keeps a port without one blocked.
    o.hasFrp = true;
    o.frp.flags = HXK_ETH_FILTER_UNICAST | HXK_ETH_FILTER_BROADCAST | HXK_ETH_FILTER_ALLMULTI;
    std::memcpy(o.frp.unicastAddr, o.mac.data(), 6);
  }
  if (p.vlan >= 0) {
    // The switch's VLAN policy of the port (flags, VLAN, no ranges), which
    // the switch answers the port's VLAN from.
    std::vector<uint8_t> policy(8, 0);
    // The VLAN goes in low byte first: 300 is 0x012c, so policy[2] gets 0x2c and policy[3] gets
    // 0x01. VLAN 0 still adds a policy, which is why a missing key is -1 and not 0.
    policy[2] = static_cast<uint8_t>(p.vlan);
    policy[3] = static_cast<uint8_t>(p.vlan >> 8);
    o.gnsData.emplace_back("com.talvor.vswitch.port.vlan", std::move(policy));
  }
  if (!p.vifId.empty()) {
    // What the port-control module reads to take the vNIC up.
    std::vector<uint8_t> id(p.vifId.begin(), p.vifId.end());
    // The value ends with a zero byte, so a reader can take it as a C string: "vif-1" is stored as
    // six bytes.
    id.push_back(0);
    o.gnsData.emplace_back("com.talvor.port.extraConfig.vnic.external.id", std::move(id));
  }
  char gns[128] = "";
  // The zvPort is added to its switch before ConnectPort uses its ID. A portset for which no GNS
  // ID is found skips this step.
  if (!p.zvPort.empty() && hxk_PortsetLookupGNSID(ps, gns, sizeof gns) == HXK_OK)
    hxk_GNSAddZVPort(gns, p.zvPort.c_str());
  c->id = net::Switch::Get().ConnectPort(ps, o);
  if (c->id == HXK_PORT_INVALID) {
    *why = "cannot connect " + p.name + " to " + portset;
    return HXK_FAILURE;
  }
  c->portset = portset;
  // The host tells of every port it enables, which puts the modules' paths
  // on it (a vNIC connected while the host runs has no other way to get
  // them); posted here, outside any module's locks.
  hxk_NetEventPortEventPost(c->id, HXK_PORT_EVENT_ENABLE, nullptr);
  return HXK_OK;
}

// Fills c->backend according to the port's config. An empty ifname means that the interface is
// called like the port. "none" leaves the back end null and still succeeds, while a null result
// for tap or packet is a failure whose text comes from Open.
HXK_ReturnStatus Topology::OpenBackend(Connected* c, std::string* why) {
  const PortConfig& port = c->config;
  const std::string ifname = port.ifname.empty() ? port.name : port.ifname;
  if (port.backend == "tap") {
    c->backend = net::TapPort::Open(ifname, port.netns, why);
  } else if (port.backend == "packet") {
    c->backend = net::PacketPort::Open(ifname, port.netns, why);
  }
  return port.backend != "none" && c->backend == nullptr ? HXK_BAD_PARAM : HXK_OK;
}

// The entry is stored only after Attach succeeds, so a failed connect leaves no name behind and
// can be tried again. The name is checked first, before any device is opened: opening a tap for a
// port that exists would touch an interface already in use.
HXK_ReturnStatus Topology::Connect(const std::string& portset, const PortConfig& port, std::string* why) {
  if (port.name.empty()) {
    *why = "a port needs a name";
    return HXK_BAD_PARAM;
  }
  if (ports_.count(port.name)) {
    *why = "port " + port.name + " exists";
    return HXK_EXISTS;
  }
  Connected c;
  c.config = port;
  if (OpenBackend(&c, why) != HXK_OK) return HXK_BAD_PARAM;
  HXK_ReturnStatus st = Attach(portset, &c, why);
  if (st != HXK_OK) return st;
  ports_[port.name] = std::move(c);
  return HXK_OK;
}

// The order is fixed: clear the flag, drop the port, erase the entry. The first two steps need the
// ID that the entry holds.
HXK_ReturnStatus Topology::Disconnect(const std::string& name, std::string* why) {
  auto it = ports_.find(name);
  if (it == ports_.end()) {
    *why = "no port " + name;
    return HXK_NOT_FOUND;
  }
  Disable(it->second);
  net::Switch::Get().DisconnectPort(it->second.id);
  ports_.erase(it);
  return HXK_OK;
}

// Moves a vNIC to another portset of this host. The name and the target are checked before
// anything is taken down, so a request with a wrong name changes nothing.
HXK_ReturnStatus Topology::Migrate(const std::string& name, const std::string& portset, std::string* why) {
  auto it = ports_.find(name);
  if (it == ports_.end()) {
    *why = "no port " + name;
    return HXK_NOT_FOUND;
  }
  if (net::Switch::Get().FindPortset(portset) == nullptr) {
    *why = "no portset " + portset;
    return HXK_NOT_FOUND;
  }
  // The VM keeps its back end (the tap and its descriptor); only the port
  // it reaches the switch by changes. Its filters' saved state goes with it.
  const std::vector<net::PktfilFilterState> saved = net::PktfilSavePortStates(it->second.id);
  Disable(it->second);
  net::Switch::Get().DisconnectPort(it->second.id);
  // The old ID is dead from here on. Clearing it keeps the entry from naming a port that no longer
  // exists while Attach runs.
  it->second.id = HXK_PORT_INVALID;
  const PortConfig& p = it->second.config;
  // Filters may be made as the new port comes up, and each is told then whether a restore follows.
  // The mark must therefore be set before Attach, and only if there is state to hand over;
  // otherwise a filter would wait for state that never comes.
  net::PktfilExpectRestore(p.vm, p.index, !saved.empty());
  HXK_ReturnStatus st = Attach(portset, &it->second, why);
  // Taken back whether or not Attach succeeded, so that a later filter for the same VM and index
  // starts with state of its own.
  net::PktfilExpectRestore(p.vm, p.index, false);
  if (st != HXK_OK) {
    // The old port is already gone and no new one exists, so the entry is dropped and the name
    // becomes free for a new connect.
    ports_.erase(it);
    return st;
  }
  // Missing filter state does not undo the move: the port is connected, so the request still
  // succeeds and the problem is only logged.
  if (net::PktfilRestorePortStates(it->second.id, saved) != HXK_OK)
    std::fprintf(stderr, "hxkhost: %s moved without all of its filters' state\n", name.c_str());
  return st;
}

// Only uplinks have a link that can be set from here; a vNIC is refused with HXK_BAD_PARAM before
// anything changes.
HXK_ReturnStatus Topology::Link(const std::string& name, bool up, std::string* why) {
  auto it = ports_.find(name);
  if (it == ports_.end()) {
    *why = "no port " + name;
    return HXK_NOT_FOUND;
  }
  if (!it->second.config.uplink) {
    *why = name + " is not an uplink";
    return HXK_BAD_PARAM;
  }
  // The switch's flag first: what the link's change sets off reads it.
  if (!it->second.config.zvPort.empty()) gns::SetPortFlags(it->second.id, ZvPortFlags(true, up));
  net::Switch::Get().SetUplinkLink(it->second.id, up);
  return HXK_OK;
}

// Builds one line: portsets are separated by " |", and each port follows its portset after " ;".
// The text starts with a blank, so Admin can put "ok" straight in front of it; a single portset
// without ports gives "ok portset=vs1".
std::string Topology::Dump() {
  std::ostringstream out;
  bool firstSet = true;
  for (hxk_Portset* ps : net::Switch::Get().Portsets()) {
    if (!firstSet) out << " |";
    firstSet = false;
    out << " portset=" << hxk_PortsetName(ps);
    for (const net::PortInfo& p : net::Switch::Get().Ports(ps)) {
      char id[16];
      // The same hexadecimal form as in Admin's replies, so an ID from a reply can be searched for
      // in the dump.
      std::snprintf(id, sizeof id, "0x%x", p.id);
      out << " ; port=" << p.name << " id=" << id << " index=" << p.index << " uplink=" << p.uplink
          << " enabled=" << p.enabled << " link=" << p.linkUp << " blocked=" << p.blocked
          << " in=" << p.stats[0][0] + p.stats[0][2] + p.stats[0][4]
          << " out=" << p.stats[1][0] + p.stats[1][2] + p.stats[1][4] << " dropped=" << p.stats[0][7] + p.stats[1][7];
      // The field is printed only when the class answers the query, so readers of the dump must
      // not count on it being there.
      uint64_t dropped = 0;
      if (ClassDropped(ps, p.id, &dropped)) out << " switchDropped=" << dropped;
    }
  }
  return out.str();
}

// Finds the operation from the first words and returns exactly one reply. The operations write
// their error text into why, which stays empty on success, so Reply can be given it in both cases.
std::string Topology::Admin(const std::vector<std::string>& w) {
  std::string why;
  if (w.empty()) return Reply(HXK_BAD_PARAM, "empty request");
  if (w[0] == "dump") return "ok" + Dump();
  if (w[0] == "link") {
    bool up;
    if (w.size() != 3 || !ParseBool(w[1], &up, "up", "down")) return Reply(HXK_BAD_PARAM, "link up|down NAME");
    return Reply(Link(w[2], up, &why), why);
  }
  if (w[0] != "vnic" || w.size() < 2) return Reply(HXK_NOT_SUPPORTED, "unknown request");
  if (w[1] == "connect") {
    if (w.size() < 4) return Reply(HXK_BAD_PARAM, "vnic connect PORTSET NAME [key=value ...]");
    PortConfig p;
    p.name = w[3];
    // The keys fill a local config, and the first bad one ends the request before Connect is
    // called, so nothing is half applied.
    for (size_t i = 4; i < w.size(); ++i) {
      size_t eq = w[i].find('=');
      if (eq == std::string::npos || !SetPortKey(&p, w[i].substr(0, eq), w[i].substr(eq + 1), &why))
        return Reply(HXK_BAD_PARAM, eq == std::string::npos ? "key=value expected: " + w[i] : why);
    }
    HXK_ReturnStatus st = Connect(w[2], p, &why);
    if (st != HXK_OK) return Reply(st, why);
    char id[16];
    // Looks the port up by p.name and not by w[3], because a name= key among the words changes the
    // name it was stored under. Indexing ports_ with a name it lacks would add an empty entry.
    std::snprintf(id, sizeof id, "0x%x", ports_[p.name].id);
    return Reply(HXK_OK, id);
  }
  if (w[1] == "disconnect") {
    if (w.size() != 3) return Reply(HXK_BAD_PARAM, "vnic disconnect NAME");
    return Reply(Disconnect(w[2], &why), why);
  }
  // The number of words decides which move is meant: five name a peer host as well, four stay on
  // this host. This test has to come before the plain migrate branch, which answers other counts
  // with the usage text.
  if (w[1] == "migrate" && w.size() == 5) {
    std::string peerPort;
    HXK_ReturnStatus st = MigrateTo(w[2], w[3], w[4], &peerPort, &why);
    return Reply(st, st == HXK_OK ? peerPort : why);
  }
  if (w[1] == "arrive") {
    std::string portset;
    PortConfig p;
    std::vector<net::PktfilFilterState> states;
    // The whole request is parsed, states included, before Arrive is called, so a malformed
    // hand-over makes no port.
    if (!ParseArrive(w, &portset, &p, &states, &why)) return Reply(HXK_BAD_PARAM, why);
    HXK_ReturnStatus st = Arrive(portset, p, states, &why);
    if (st != HXK_OK) return Reply(st, why);
    char id[16];
    std::snprintf(id, sizeof id, "0x%x", ports_[p.name].id);
    return Reply(HXK_OK, id);
  }
  if (w[1] == "reconfigure") return Reply(Reconfigure(w, &why), why);
  if (w[1] == "migrate") {
    if (w.size() != 4) return Reply(HXK_BAD_PARAM, "vnic migrate NAME [HOST] PORTSET");
    HXK_ReturnStatus st = Migrate(w[2], w[3], &why);
    if (st != HXK_OK) return Reply(st, why);
    char id[16];
    std::snprintf(id, sizeof id, "0x%x", ports_[w[2]].id);
    return Reply(HXK_OK, id);
  }
  return Reply(HXK_NOT_SUPPORTED, "unknown vnic request \"" + w[1] + "\"");
}

// Gives a vNIC's filter a new failure policy and parameters. All words are checked before any
// lookup, and the filter is touched only in the last step, so a refused request leaves it as it
// was.
HXK_ReturnStatus Topology::Reconfigure(const std::vector<std::string>& w, std::string* why) {
  uint32_t policy = 0;
  if (w.size() < 5) {
    *why = kReconfigureUsage;
    return HXK_BAD_PARAM;
  }
  if (!ParseFailurePolicy(w[4], &policy)) {
    *why = "failure policy must be drop or pass: " + w[4];
    return HXK_BAD_PARAM;
  }
  std::vector<std::pair<std::string, std::string>> params;
  if (HXK_ReturnStatus st = ParseFilterParams(w, 5, &params, why); st != HXK_OK) return st;
  const std::string& name = w[2];
  const std::string& agent = w[3];
  auto it = ports_.find(name);
  // Uplinks and hxknic ports are answered as if they did not exist, since only vNICs can be
  // reconfigured.
  if (it == ports_.end() || it->second.config.uplink || it->second.config.hxknic) {
    *why = "no vNIC " + name;
    return HXK_NOT_FOUND;
  }
  if (!net::PktfilAgentRegistered(agent)) {
    *why = "no agent " + agent;
    return HXK_NOT_FOUND;
  }
  HXK_ReturnStatus st = net::PktfilReconfigureFilter(agent, it->second.id, policy, params);
  // Only a missing filter gets a text here. Any other failure goes out with its status name alone.
  if (st == HXK_NOT_FOUND) *why = "agent " + agent + " has no filter on " + name;
  return st;
}

// Lists one entry per vNIC, not per VM: a VM with two vNICs appears twice. Ports without a vm are
// left out.
std::vector<std::string> Topology::VmUuids() const {
  std::vector<std::string> out;
  for (const auto& [name, c] : ports_)
    if (!c.config.uplink && !c.config.hxknic && !c.config.vm.empty()) out.push_back(c.config.vm);
  return out;
}

// Works on the switch itself and not on ports_, so it also removes ports that were connected some
// other way.
void Topology::DestroyAll() {
  net::Switch& sw = net::Switch::Get();
  const std::vector<hxk_Portset*> sets = sw.Portsets();
  for (hxk_Portset* ps : sets) {
    std::vector<hxk_PortID> ports;
    // The IDs are collected first and the ports dropped afterwards, so the set of ports does not
    // change while it is being walked.
    hxk_PortsetForAllPorts(
        ps,
        [](hxk_Portset*, hxk_PortID port, void* data) {
          static_cast<std::vector<hxk_PortID>*>(data)->push_back(port);
          return HXK_ReturnStatus(HXK_OK);
        },
        &ports);
    for (hxk_PortID p : ports) {
      // Cleared before the disconnect, as in Disable, so that modules see the port as disabled
      // while they let it go.
      gns::SetPortFlags(p, 0);
      sw.DisconnectPort(p);
    }
  }
  // A switch leaves the host with its properties: their clients hear each as
  // cleared, as from the switch's manager, and undo what they built on it
  // while the switch still exists. Ports go first, since a client may refuse
  // to undo a switch that still has ports of its own.
  for (const gns::SwitchState& s : gns::Snapshot().switches)
    for (const gns::Prop& prop : s.props) hxk_GNSHostPropClear(s.name.c_str(), prop.key.c_str());
  for (hxk_Portset* ps : sets) sw.DestroyPortset(ps);
  // Comes last, as the entries hold the back ends of the ports just removed. After this the names
  // are free again.
  ports_.clear();
}

}  // namespace hxk
