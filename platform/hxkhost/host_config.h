// The host program's configuration file (YAML):
//
//   name: hostA                # optional
//   root: /run/hxk/hostA       # per-host directory; else $HXK_ROOT
//   pcpus: 4
//   machineMemory: 32G        # bytes, or with a K, M or G suffix
//   buildType: RELEASE        # RELEASE, BETA or DEBUG
//   seed: 7                   # 0: random
//   modulePath: [/opt/modules]
//   options:                  # advanced options, "Group/Name": value
//     Net/NetMaxRarpsPerInterval: 6
//   modules:                  # loaded in this order, unloaded in reverse
//     - name: oznt-core
//       params: [LogLevel=4]
//   netstacks:                # TCP/IP stack instances, made before the modules
//     - name: defaultTcpipStack
//       netns: hostA-stack     # `ip netns` name or a path; absent: our own
//     - mirror                 # a name only: our own namespace
//
// Every error of the file is gathered, not only the first.
#pragma once

#include <string>
#include <vector>

#include "platform/hxk/host.h"

namespace hxk {

struct ModuleLoad {
  std::string name;
  std::vector<std::string> params;
};

struct NetstackConfig {
  std::string name;
  std::string netns;
};

struct HostProgramConfig {
  HostConfig host;
  std::vector<ModuleLoad> modules;
  std::vector<NetstackConfig> netstacks;
};

// False with errors ("file:line: text") when the file is unusable.
bool LoadHostConfig(const std::string& path, HostProgramConfig* out,
                    std::vector<std::string>* errors);

}  // namespace hxk
