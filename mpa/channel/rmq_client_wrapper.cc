/*
 * Passes the interface's calls on to the bus library's C functions and starts the library's event
 * loop on a pooled worker. StartRmqEventLoop wraps a new runner in a work item; the worker then
 * calls Loop, and through it Run, which occupies that worker until the loop ends.
 */
#include "mpa/channel/rmq_client_wrapper.h"

#include <boost/make_shared.hpp>

#include "common/framework/work_group.h"
#include "mpa/busclient/rmq_client.h"

namespace ozn {

int RmqClient::rmqClientInterface_NETEventLoop(void*) { return rmqClient_NETEventLoop(); }

int RmqClient::rmqClientInterface_InitNETClient(const char* appId, const char* appType, int clientType,
                                                rmqClientCallback callback) {
  return rmqClient_InitNETClient(appId, appType, clientType, callback);
}

void RmqClient::rmqClientInterface_CloseClient(int cookie) { rmqClient_CloseClient(cookie); }

int RmqClient::rmqClientInterface_SendToTOLVEN(rmqClientMessage* message) { return rmqClient_SendToTOLVEN(message); }

int RmqClient::rmqClientInterface_InitNETClient_Custom(const char* appId, const char* appType, int clientType,
                                                       void*, rmqClientCallback callback,
                                                       const netClientInitSettings_t* settings) {
  return rmqClient_InitNETClient_Custom(appId, appType, clientType, nullptr, callback, settings);
}

void RmqClient::rmqClientInterface_StopNETEventLoop() { rmqClient_StopNETEventLoop(); }

int RmqClientEventLoopThread::Run() { return rmqClient_NETEventLoop(); }

boost::intrusive_ptr<RmqClientEventLoopThread> StartRmqEventLoop() {
  // No group is created here: without one the loop is not started and the caller gets null.
  WorkGroup* group = GetGlobalWorkGroup();
  if (!group) return nullptr;
  boost::intrusive_ptr<RmqClientEventLoopThread> runner(new RmqClientEventLoopThread);
  auto item = boost::make_shared<WorkItemImpl<RmqClientEventLoopThread>>(runner, &RmqClientEventLoopThread::Loop);
  // On refusal the local references are the last ones here, so the runner is released on return.
  if (!group->ScheduleWorkItem(item)) return nullptr;
  return runner;
}

}  // namespace ozn
