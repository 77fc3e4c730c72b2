// Host side of the netstacks: which network namespace each instance is.
#pragma once

#include <string>
#include <vector>

#include "hxk/status.h"
#include "platform/hxk/host.h"

namespace hxk::stack {

// Adds (or re-points, while no socket or lookup holds it) the instance
// `name` of `host`. `netns` names a namespace of `ip netns` ("/run/netns/N")
// or is a path to a namespace file; empty means the host program's own
// namespace. HXK_BAD_PARAM with the reason in *error when the namespace
// cannot be opened, HXK_BUSY while the instance is in use.
HXK_ReturnStatus AddNetstack(Host& host, const std::string& name, const std::string& netns,
                             std::string* error = nullptr);
// HXK_BUSY while the instance is in use; the default instance goes back to
// the host's own namespace instead of away.
HXK_ReturnStatus RemoveNetstack(Host& host, const std::string& name);
std::vector<std::string> Netstacks(Host& host);
// The namespace file an instance holds open; -1 for the host's own.
int InstanceNamespace(const struct hxk_TcpipInstanceRec* instance);
// Another reference of an instance already held (for a socket made on it).
void InstanceAddRef(struct hxk_TcpipInstanceRec* instance);

}  // namespace hxk::stack
