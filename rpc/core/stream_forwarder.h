// The relay of one forwarded stream. Made by the transport's remote-service
// manager with the connection the stream came from; frames are queued until
// the connection towards the destination is bound, then passed on whole.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "rpc/core/connection.h"
#include "rpc/core/forwarding.h"

namespace ozn::rpc {

class RpcStreamForwarder : public StreamForwarder, public boost::enable_shared_from_this<RpcStreamForwarder> {
 public:
  // `service` names the destination (a service name or an endpoint id).
  // Null metrics count nothing.
  RpcStreamForwarder(const boost::uuids::uuid& stream_id, StreamPriority priority, const std::string& service,
                     const boost::shared_ptr<RpcConnection>& source,
                     const boost::shared_ptr<StreamForwarderMetrics>& metrics);
  ~RpcStreamForwarder() override;

  void Release(const boost::shared_ptr<RpcConnection>& connection) override;
  bool Send(const RpcFrame::ptr& frame, const RpcConnection& from) override;
  boost::uuids::uuid stream_id() const override { return stream_id_; }
  StreamPriority stream_priority() const override { return priority_; }

  // Binds the connection towards the destination and sends what is queued.
  // A failed bind drops the queued frames; later ones are queued again.
  void BindTo(const boost::shared_ptr<RpcConnection>& destination);
  std::string service() const { return service_; }
  // 0, 1 or 2.
  size_t active_connections() const;
  const std::string& name() const { return name_; }

 private:
  // False when the connection refused the frame.
  bool SendFrame(const RpcFrame::ptr& frame, RpcConnection& connection);

  const std::string name_;
  const boost::uuids::uuid stream_id_;
  const StreamPriority priority_;
  const std::string service_;
  mutable std::mutex mutex_;
  const boost::shared_ptr<StreamForwarderMetrics> metrics_;
  boost::shared_ptr<RpcConnection> source_;
  boost::shared_ptr<RpcConnection> destination_;
  std::vector<RpcFrame::ptr> queue_;
  // Queued frames are being sent to a new destination.
  bool flushing_ = false;
};

}  // namespace ozn::rpc
