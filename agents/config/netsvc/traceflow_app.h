// The traceflow application: requests from the operations agent on the
// local link become injections to the traceflow module on its kernel
// channel, each answered with a status; every report the module sends back
// becomes a packet-in message carrying the round's UUID. No round is kept:
// the round UUID travels inside the messages.
//
// Threads: requests run on the local link's thread; reports on the kernel
// link's receive loop; link status on the kernel link's threads. The
// process-wide mutex is held around the link status and each config-table
// lookup, never while sending.
#pragma once

#include <atomic>
#include <boost/intrusive_ptr.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "agents/config/netsvc/traceflow_link.h"
#include "agents/config/netsvc/traceflow_msg.h"
#include "agents/config/runtime/dataplane_link.h"
#include "agents/config/statecache/state_cache.h"
#include "common/core/ref_counted.h"

namespace talvor::ozn {
class UuidMsg;
}
namespace talvor::ozn::traceflow {
class TraceflowObservationMsg;
}

namespace CfgAgent {

class ITraceflowApp {
 public:
  virtual bool SendToDataplane(uint8_t* msg) = 0;
  virtual void HandleKernelMessage(const uint8_t* msg) = 0;
  virtual ~ITraceflowApp() = default;
};

class TraceflowApp : public ozn::RefCounted<TraceflowApp, ozn::IRefCountable>, public ITraceflowApp {
 public:
  static constexpr unsigned int LINK_BUFFER_SIZE = 4096;

  // "hxklink.path" names the module's channel (required when the subtree
  // has children); "locallink.path" the local socket (default
  // TfUdsLink::kDefaultPath).
  TraceflowApp(const boost::property_tree::ptree& config, StateCache* stateCache);
  ~TraceflowApp() override;

  void Start();
  void Stop();

  void ProcessTraceflowRequest(const talvor::ozn::traceflow::TraceflowMsg& msg);
  // The kernel link owns the message once this returns true.
  bool SendToDataplane(uint8_t* msg) override;
  // `msg` holds a whole record of its type (DataplanePktHandler checks).
  void HandleKernelMessage(const uint8_t* msg) override;
  void DataplanePktHandler(const unsigned char* msg, int len);
  void OnLinkStatusChange(DataplaneLink* link, DataplaneLink::LinkStatus status);
  void SendRequestStatus(const talvor::ozn::UuidMsg& roundId, int status);
  bool FindHostSwitchUuid(const talvor::ozn::UuidMsg& port, uint8_t (&result)[TF_UUID_LEN]);

  // Fills msg's traceflow_update.packet_in from one report (a whole record);
  // false only for a type outside 2 to 10.
  bool BuildObservation(const uint8_t* report, talvor::ozn::lcp::LcpDpMsg* msg);
  bool FindLogicalSwitchUuid(uint32_t id, talvor::ozn::UuidMsg& result, bool byVni);

  bool KernelLinkDown() const { return kernelLinkDown_.load() != 0; }
  const std::shared_ptr<TfUdsLink>& LocalLink() const { return localLink_; }

  // A host switch identifier in the hypervisor's 47-character form
  // ("xx xx xx xx xx xx xx xx-xx xx xx xx xx xx xx xx") as its 16 bytes.
  static bool ParseHostSwitchId(const std::string& text, uint8_t (&out)[TF_UUID_LEN]);

 private:
  // Report readers, one per type.
  void FillForwarded(const uint8_t* report, talvor::ozn::traceflow::TraceflowObservationMsg* obs);
  void FillDropped(const uint8_t* report, talvor::ozn::traceflow::TraceflowObservationMsg* obs);
  void FillReceived(const uint8_t* report, talvor::ozn::traceflow::TraceflowObservationMsg* obs);
  void FillDelivered(const uint8_t* report, talvor::ozn::traceflow::TraceflowObservationMsg* obs);
  void FillLogicalForwarded(const uint8_t* report, talvor::ozn::traceflow::TraceflowObservationMsg* obs);
  void FillLogicalReceived(const uint8_t* report, talvor::ozn::traceflow::TraceflowObservationMsg* obs);
  void FillLogicalDropped(const uint8_t* report, talvor::ozn::traceflow::TraceflowObservationMsg* obs);
  void FillLogicalReplicate(const uint8_t* report, talvor::ozn::traceflow::TraceflowObservationMsg* obs);
  void FillLogicalRelayed(const uint8_t* report, talvor::ozn::traceflow::TraceflowObservationMsg* obs);

  const std::string name_ = "TraceflowApp";
  boost::intrusive_ptr<StateCacheConfigTable> configTable_;
  std::atomic<int32_t> kernelLinkDown_{1};
  std::string localPath_;
  std::shared_ptr<TfUdsLink> localLink_;
  DataplaneLinkPtr kernelLink_;
};

}  // namespace CfgAgent
