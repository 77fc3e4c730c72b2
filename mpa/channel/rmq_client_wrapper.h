// The client core reaches the message-bus client library only through this
// interface, so that its calls can be watched or replaced; RmqClient passes
// each one to the library function of the same name. The library's event
// loop, which receives for every client of the process, runs on a worker of
// the global work group through RmqClientEventLoopThread.
#pragma once

#include <boost/intrusive_ptr.hpp>
#include <boost/shared_ptr.hpp>

#include "common/core/ref_counted.h"
#include "mpa/busclient/bus_message.h"

namespace ozn {

class RmqClientInterface : public RefCounted<RmqClientInterface, IRefCountable> {
 public:
  ~RmqClientInterface() override = default;
  virtual int rmqClientInterface_NETEventLoop(void* unused) = 0;
  virtual int rmqClientInterface_InitNETClient(const char* appId, const char* appType, int clientType,
                                               rmqClientCallback callback) = 0;
  virtual void rmqClientInterface_CloseClient(int cookie) = 0;
  virtual int rmqClientInterface_SendToTOLVEN(rmqClientMessage* message) = 0;
  virtual int rmqClientInterface_InitNETClient_Custom(const char* appId, const char* appType, int clientType,
                                                      void* context, rmqClientCallback callback,
                                                      const netClientInitSettings_t* settings) = 0;
  virtual void rmqClientInterface_StopNETEventLoop() = 0;
};

class RmqClient : public RmqClientInterface {
 public:
  int rmqClientInterface_NETEventLoop(void* unused) override;
  int rmqClientInterface_InitNETClient(const char* appId, const char* appType, int clientType,
                                       rmqClientCallback callback) override;
  void rmqClientInterface_CloseClient(int cookie) override;
  int rmqClientInterface_SendToTOLVEN(rmqClientMessage* message) override;
  // The library takes header documents where this interface has a context:
  // the context is not passed on.
  int rmqClientInterface_InitNETClient_Custom(const char* appId, const char* appType, int clientType,
                                              void* context, rmqClientCallback callback,
                                              const netClientInitSettings_t* settings) override;
  void rmqClientInterface_StopNETEventLoop() override;
};

class RmqClientEventLoopThread : public RefCounted<RmqClientEventLoopThread, IRefCountable> {
 public:
  // Blocks until the library's loop ends.
  int Run();
  // Run as a work item's method.
  void Loop() { Run(); }
};

// Creates the runner and schedules its loop on the global work group; the
// runner is the process-wide reference. Null when no work group exists or it
// refused the item.
boost::intrusive_ptr<RmqClientEventLoopThread> StartRmqEventLoop();

}  // namespace ozn
