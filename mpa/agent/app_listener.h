// The agent's thread for the local applications' side: listens on
// 127.0.0.1 at the application port, registers each connection under a
// placeholder name, reads every application's frames and hands complete
// messages to the connection's client. It also reads the forwarder's close
// notices and drops the connections they name. All reads from application
// sockets happen on this one thread.
#pragma once

#include <sys/select.h>

#include <memory>
#include <stop_token>
#include <string>

#include "mpa/agent/app_registry.h"
#include "mpa/agent/app_worker.h"
#include "mpa/busclient/socket.h"

namespace OznMpa {

class FE;
class AsyncAppMsgForwarder;

class AppListener {
 public:
  static constexpr int kSendBuffer = 524288;
  static constexpr int kRecvBuffer = 131072;
  static constexpr int kBacklog = 128;
  static constexpr unsigned kStateSeconds = 10;

  AppListener(std::weak_ptr<AppRegistry> registry, std::weak_ptr<AsyncAppMsgForwarder> forwarder,
              std::string port, unsigned selectTimeout);
  virtual ~AppListener();
  AppListener(const AppListener&) = delete;
  AppListener& operator=(const AppListener&) = delete;

  virtual bool Start(const std::weak_ptr<FE>& engine);
  virtual bool WaitForStart(unsigned seconds) { return worker_.WaitForStart(seconds); }
  virtual bool Stop(unsigned seconds) { return worker_.Stop(seconds); }
  virtual bool Stop() { return Stop(30); }
  virtual bool IsStopped() { return worker_.IsStopped(); }
  virtual bool IsEngineReady(FE& engine);

  // 0 with the notice's descriptor, or a negative code.
  int ReadCloseMessage(int pipeFd, int& clientFd);

 private:
  struct Pass;
  void Run(std::stop_token stop, FE& engine);
  // One select and the work on what is readable; false ends the thread.
  bool SelectAndDispatch(Pass& pass);
  void Accept(Pass& pass);
  // False when the listener must end.
  bool OnCloseNotice(Pass& pass, int pipeFd);
  void OnApplicationData(Pass& pass, int descriptor, std::string& name);
  void Deliver(Pass& pass, int descriptor, std::string& name, std::shared_ptr<AppMessage>& held);
  void Remove(Pass& pass, int descriptor, const std::string& name);
  static void CloseRegistryAndSocket(Pass& pass);

  std::weak_ptr<AppRegistry> registry_;
  std::weak_ptr<AsyncAppMsgForwarder> forwarder_;
  const std::string port_;
  const unsigned selectTimeout_;
  AppWorker worker_{{"errorCode:MPA18", "Timeout waiting for app listener to start",
                     "Timeout waiting for app listener to end"}};
};

}  // namespace OznMpa
