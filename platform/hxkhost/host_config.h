// The host program's configuration file (YAML):
//
//   name: hostA                # optional
//   root: /run/hxk/hostA       # per-host directory; else $HXK_ROOT
//   pcpus: 4
//   machineMemory: 32G        # bytes, or with a K, M or G suffix
//   buildType: RELEASE        # RELEASE, BETA or DEBUG
//   seed: 7                   # 0: random
//   deviceOpens: 256          # opens of one device at once; default 256
//   deviceOpensPerPeer: 64    # of those, by one peer process; default 64
//   gricomPeers: 64           # service processes connected at once; default 64
//   adminClients: 32          # admin socket connections at once; default 32
//   pktfilAgentPort: 2222     # gricom port of the packet-filter agents' endpoint; 0: none
//   pktfilAgentTcp: 127.0.0.1:2222  # their TCP endpoint; absent: none
//   ntp: true                 # the host's time service works; default true
//   modulePath: [/opt/modules]
//   migrationPeers:           # the hosts `vnic migrate NAME HOST PORTSET` may
//     - {name: hostB, socket: /run/hxk/hostB/host.sock}  # hand a vNIC to
//   options:                  # advanced options, "Group/Name": value
//     Net/NetMaxRarpsPerInterval: 6
//   modules:                  # loaded in this order, unloaded in reverse
//     - name: oznt-core
//       params: [LogLevel=4]
//   netstacks:                # TCP/IP stack instances, made before the modules
//     - name: defaultTcpipStack
//       netns: hostA-stack     # `ip netns` name or a path; absent: our own
//     - mirror                 # a name only: our own namespace
//   portsets:                 # made before the modules load
//     - name: ps0
//       class: vswitch        # default vswitch
//       gnsId: 50 2a ...      # the distributed switch's id; optional
//       size: 64              # port capacity; default the host's maximum
//       version: 100          # the distributed switch's version; alias: its name
//       mtu: 1500             # 68 to 9000; default 1500
//       properties:           # switch properties set once the modules are
//         com.talvor.ozn.gnl2.enabled: true    # loaded, in this order; values as the
//         com.talvor.common.uplinkPorts: [uplink0]  # admin's "property set" takes
//                             # them; a list: names in the switch's name-list form
//       ports:                # connected in this order
//         - name: vm1.eth0
//           uplink: false
//           zvPort: port-1    # the switch's id of the port; optional
//           backend: tap      # and the other port keys of topology.h
//           ifname: veth1     # the interface behind the port; alone, a packet back end
//           netns: vmA        # the interface's namespace; default our own
//
// Every error of the file is gathered, not only the first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/hxk/host.h"
#include "platform/hxkhost/peer_link.h"
#include "platform/hxkhost/topology.h"

namespace hxk {

struct ModuleLoad {
  std::string name;
  std::vector<std::string> params;
};

struct NetstackConfig {
  std::string name;
  std::string netns;
};

struct PortsetConfig {
  std::string name;
  std::string className = "vswitch";
  std::string gnsId;
  uint32_t size = 0;
  uint32_t version = 100;
  uint32_t mtu = 1500;
  std::string alias;
  std::vector<PortConfig> ports;
  // Key and value as `property set` takes them, in the file's order.
  std::vector<std::pair<std::string, std::string>> properties;
};

struct HostProgramConfig {
  HostConfig host;
  // Opens of one character device at once, and of one peer process.
  uint32_t deviceOpens = 256;
  uint32_t deviceOpensPerPeer = 64;
  // Connections the host's own listeners keep at once: a connection past
  // them is closed as it arrives.
  uint32_t gricomPeers = 64;
  uint32_t adminClients = 32;
  // Where user-space packet-filter agents connect (hxk/pktfil_agents.h).
  uint32_t pktfilAgentPort = 2222;
  std::string pktfilAgentTcpAddress;  // empty: no TCP endpoint
  uint16_t pktfilAgentTcpPort = 0;
  // What the host's time-service check script reports.
  bool ntpWorking = true;
  std::vector<ModuleLoad> modules;
  std::vector<NetstackConfig> netstacks;
  std::vector<PortsetConfig> portsets;
  std::vector<MigrationPeer> migrationPeers;
};

// False with errors ("file:line: text") when the file is unusable.
bool LoadHostConfig(const std::string& path, HostProgramConfig* out,
                    std::vector<std::string>* errors);
// The same for the file's text; `path` names it in the errors.
bool ParseHostConfig(std::string_view text, const std::string& path, HostProgramConfig* out,
                     std::vector<std::string>* errors);

}  // namespace hxk
