// Stream forwarding as the connection sees it: the relay of one forwarded
// stream, and the transport's manager that hands relays out and takes them
// back.
#pragma once

#include <chrono>
#include <cstddef>

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/uuid/uuid.hpp>

#include "rpc/core/frame.h"
#include "rpc/core/metrics_hooks.h"
#include "rpc/core/types.h"
#include "rpc/net/endpoint.h"

namespace ozn::rpc {

class RpcConnection;

// Relays the frames of one stream between the connection it came from and
// the connection towards its destination.
class StreamForwarder {
 public:
  virtual ~StreamForwarder() = default;
  // Detaches from both connections; `connection` is the one that asks (may
  // be empty) and is not told again.
  virtual void Release(const boost::shared_ptr<RpcConnection>& connection) = 0;
  // Relays one frame received on `from`; false once the relay is inactive.
  virtual bool Send(const RpcFrame::ptr& frame, const RpcConnection& from) = 0;
  virtual boost::uuids::uuid stream_id() const = 0;
  virtual StreamPriority stream_priority() const = 0;
};

class RemoteServiceManager {
 public:
  virtual ~RemoteServiceManager() = default;
  // `destination` is "service://" plus a service name or "ozn://" plus an
  // endpoint id. Empty when the stream cannot be forwarded.
  virtual boost::shared_ptr<StreamForwarder> RequestForwarding(const net::Endpoint& destination,
                                                               const boost::uuids::uuid& stream_id,
                                                               StreamPriority priority,
                                                               const boost::shared_ptr<RpcConnection>& source) = 0;
  virtual void ReleaseStreamForwarder(const boost::shared_ptr<StreamForwarder>& forwarder,
                                      const boost::shared_ptr<RpcConnection>& connection) = 0;
};

}  // namespace ozn::rpc
