// The metrics publisher's way to its collector stub: Start optionally keeps a
// connection to the collector's endpoint and requests the stub; GetStub
// throws away the stub, the timer and the report in progress and asks anew,
// found by service name, with back-off and no time-out. What the publisher
// sends over the stub lives with the metrics export.
#pragma once

#include <mutex>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/optional.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "common/core/retry.h"
#include "common/core/timer.h"
#include "rpc/net/endpoint.h"
#include "rpc/stub/stub_factory.h"
#include "talvor/ozn/metrics/ozn_metrics.rpc.pb.h"

namespace ozn::metrics {

class RpcPublisher {
 public:
  class impl;
};

class RpcPublisher::impl : public boost::enable_shared_from_this<RpcPublisher::impl> {
 public:
  typedef talvor::ozn::metrics::MetricsCollector::Stub Stub;
  // Starts keeping a connection to the endpoint, reconnecting by the policy;
  // the returned handle keeps it. Supplied by the RPC provider.
  typedef boost::function<boost::shared_ptr<void>(const net::Endpoint&, const RetryPolicy&)> connection_keeper;

  // Create through boost::make_shared: the callbacks hold weak references.
  impl(rpc::StubFactory& stubs, connection_keeper keeper, const net::Endpoint& collector,
       const RetryPolicy& retry_policy);

  void Start();
  // The caller holds the publisher's lock.
  void GetStub(std::unique_lock<std::mutex>& lock);
  static void GetStub_(const boost::weak_ptr<impl>& self);
  static void SetStub_(const boost::weak_ptr<impl>& self, const boost::optional<Stub>& stub,
                       rpc::StubCreationStatus status);

  boost::optional<Stub> stub() const;
  bool keeps_connection() const;

  // The back-off of the collector stub: 5 s doubling up to 60 s, for ever.
  static RetryPolicy StubRetryPolicy();

 private:
  void SetStub(const boost::optional<Stub>& stub, rpc::StubCreationStatus status);

  rpc::StubFactory& stubs_;
  connection_keeper keeper_factory_;
  const net::Endpoint collector_;
  RetryPolicy retry_policy_;
  mutable std::mutex mutex_;
  boost::shared_ptr<void> keeper_;
  boost::optional<Stub> stub_;
  boost::shared_ptr<Timer> timer_;
  boost::intrusive_ptr<rpc::CallHandle<talvor::ozn::metrics::MetricsReportMsg>> report_;
};

}  // namespace ozn::metrics
