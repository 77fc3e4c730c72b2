// The service-insertion commands of the device (instances, profiles,
// agents, GRE tunnels) as one table of requests, run by the device tests in
// the module's own process and from another.
#pragma once

namespace lumo::testing {

// Leaves no instance, profile or agent of its own behind.
void RunServiceInsertionTable(int fd);

}  // namespace lumo::testing
