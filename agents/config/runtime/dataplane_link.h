// A link to one kernel module: applications queue message buffers from any
// thread (the link owns each from Send on, and frees it with free()), a loop
// of the link hands them to the kernel, and handlers report the link's state
// and what the kernel sends.
//
// Handlers: linkStatusHandler and healthCheck run with the link lock held
// (a handler must not open or close its own link; lock order: link lock, then
// the process-wide mutex); packetHandler runs on the link's receive loop
// without it, and the buffer it gets is the link's.
#pragma once

#include <boost/function.hpp>
#include <boost/intrusive_ptr.hpp>
#include <mutex>

#include "agents/config/runtime/ref_counter.h"

namespace CfgAgent {

class DataplaneLink : public RefCounter<DataplaneLink> {
 public:
  enum LinkStatus { LINK_UP = 0, LINK_DOWN = 1 };

  using PacketHandler = boost::function2<void, const unsigned char*, int>;
  using LinkStatusHandler = boost::function2<void, DataplaneLink*, LinkStatus>;
  using HealthCheck = boost::function1<bool, int>;

  DataplaneLink(const PacketHandler& packetHandler, const LinkStatusHandler& linkStatusHandler,
                const HealthCheck& healthCheck)
      : packetHandler(packetHandler), linkStatusHandler(linkStatusHandler), healthCheck(healthCheck) {}

  // Opens the link and posts its loops on the work group.
  virtual bool Start() = 0;
  // Closes the link; the loops stay, so the link may be reopened.
  virtual void Stop() = 0;
  // Schedules the link to be opened again.
  virtual void Reopen() = 0;
  // Queues one buffer; the link owns it from now on.
  virtual bool Send(unsigned char* buffer) = 0;
  // Ends the link for good: closes it, ends its loops and frees what is still
  // queued. The owner calls it when it stops; the loops hold references to
  // the link, so without it the link lives until the process ends.
  virtual void Close() = 0;

 protected:
  PacketHandler packetHandler;
  LinkStatusHandler linkStatusHandler;
  HealthCheck healthCheck;
  std::mutex linkLock;
};

using DataplaneLinkPtr = boost::intrusive_ptr<DataplaneLink>;

}  // namespace CfgAgent
