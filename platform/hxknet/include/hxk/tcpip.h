/* Netstack instances: the host's TCP/IP stacks by name. Each is a Linux
 * network namespace the host was given (hxk::net::AddNetstack), or the host
 * process's own; their neighbour tables are reached over rtnetlink. */
#ifndef HXK_TCPIP_H
#define HXK_TCPIP_H

#include <stdint.h>

#include "hxk/status.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct hxk_TcpipInstanceRec* hxk_TcpipInstance;

/* A socket address in the kernel interface's form: length, family, port
 * (network order), then the address; 16 bytes for IPv4. */
typedef struct __attribute__((packed)) hxk_SockAddrIn {
  uint8_t len;
  uint8_t family; /* 2: IPv4 */
  uint16_t port;
  uint32_t addr; /* network order */
  uint8_t zero[8];
} hxk_SockAddrIn;

/* A counted reference to the instance of that name; HXK_NOT_FOUND when the
 * host has none. */
HXK_ReturnStatus hxk_TcpipInstanceLookupByName(const char* name, hxk_TcpipInstance* out);
void hxk_TcpipInstanceRelease(hxk_TcpipInstance instance);
/* Deletes the neighbour (ARP) entries of the address on every interface of
 * the instance. HXK_NOT_FOUND when there is none; flags: none yet. */
HXK_ReturnStatus hxk_TcpipDeleteNeighborEntry(const void* sockAddr, uint32_t flags, hxk_TcpipInstance instance);

#ifdef __cplusplus
}

#include <string>

namespace hxk::net {
// Gives the calling thread's host a netstack instance: `netns` names a
// network namespace under /run/netns, empty the process's own. An existing
// name is replaced.
void AddNetstack(const std::string& name, const std::string& netns);
void RemoveNetstack(const std::string& name);
}  // namespace hxk::net
#endif

#endif
