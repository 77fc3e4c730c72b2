// gricom for services in other processes (the packet-filter service, say).
//
// The host serves a sequenced-packet socket at "$HXK_ROOT/gricom/peers"
// (directory 0700, socket 0600, peers of our uid or root only). A peer's
// endpoints and doorbells are ordinary handles of the host's registry: what
// a module sends to them is forwarded to the peer, and what the peer sends
// is delivered on the host as a send of its own, so the module's receive
// callback has run when the peer's send returns. Shared machine pages reach
// the peer as their memory file, passed over the socket (SCM_RIGHTS) and
// mapped there. A peer's handles go when its connection does.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hxk/gricom.h"

namespace hxk {
class Host;
}

namespace hxk::gricom {

// Starts serving peers for `host` (idempotent); the service stops with the
// host. HXK_FAILURE when the socket cannot be made. Each peer holds a thread
// of the host: past `max_peers` connected at once, one more is closed as it
// arrives.
HXK_ReturnStatus ServePeers(hxk::Host& host, unsigned max_peers = 64);

// The peer's end. Callbacks run on one thread of the peer, in arrival order;
// they may call the peer's functions.
class Peer {
 public:
  // `root` is the host's $HXK_ROOT. Null, with the reason in *error, when
  // the host cannot be reached.
  static std::unique_ptr<Peer> Connect(const std::string& root, std::string* error);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  using RecvFn = std::function<void(const hxk_GricomDatagram* dg)>;
  using RingFn = std::function<void()>;

  // As hxk_GricomDatagramCreate and hxk_GricomDoorbellCreate on the host.
  HXK_ReturnStatus DatagramCreate(uint32_t context, uint32_t resource, RecvFn fn, hxk_GricomHandle* out);
  HXK_ReturnStatus DoorbellCreate(uint32_t context, RingFn fn, hxk_GricomHandle* out);
  HXK_ReturnStatus Destroy(hxk_GricomHandle h);
  HXK_ReturnStatus Send(const hxk_GricomDatagram* dg, uint64_t length);
  HXK_ReturnStatus Ring(hxk_GricomHandle h);
  // Machine page `mpn` of a live run, mapped here; null when there is none.
  void* Lookup(uint64_t mpn);

  struct Impl;

 private:
  explicit Peer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace hxk::gricom
