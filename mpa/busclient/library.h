// The library object of a process: owns the client registry and the
// listener, opens a connection for every application that registers, routes
// each sent record to the connection of its cookie id and checks records
// before they go out. Lock order: libMutex_, the listener's loop lock, the
// registry's lock, a client's lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "mpa/busclient/bus_message.h"
#include "mpa/busclient/client.h"
#include "mpa/busclient/legacy_bson.h"
#include "mpa/busclient/listener.h"
#include "mpa/busclient/registry.h"

namespace OznMpa {

class MpaLib {
 public:
  // bcMode: the listen loop runs on the thread that calls StartLib.
  explicit MpaLib(bool bcMode);
  virtual ~MpaLib();
  MpaLib(const MpaLib&) = delete;
  MpaLib& operator=(const MpaLib&) = delete;

  virtual void SetListener(MpaLibListener*) {}
  virtual void SetRegistry(MpaLibRegistry*) {}
  virtual MpaLibRegistry* GetRegistry() { return nullptr; }
  virtual int InitClient() { return 0; }
  virtual std::shared_ptr<MpaLibClient> CreateClient(const std::string& appType, int connType,
                                                     rmqClientCallback callback);

  // In BC mode returns only when the loop has ended.
  void StartLib();
  void StopLib(bool closeNotify);
  bool IsLibInit();
  bool IsListening();
  bool IsHealthy();

  // The new connection's cookie id, or a negative code.
  int InitClient(const std::string& appType, int clientType, const bson* headers,
                 rmqClientCallback callback, const netClientInitSettings_t* settings);
  int CloseClient(int cookieId, bool notify);
  int SendToOZN(const rmqClientMessage* message, char* messageIdOut);
  int IsMessageValid(const rmqClientMessage* message);
  int IsBsonObjectValid(const bson* document);

  static const std::string NULL_SESSION;

 private:
  int OpenClient(const std::shared_ptr<MpaLibClient>& client, const std::string& address,
                 const std::string& port, const bson* headers);

  std::shared_ptr<MpaLibListener> listener_;
  std::shared_ptr<MpaLibRegistry> registry_;
  std::recursive_mutex libMutex_;
  const char* logPrefix_ = "MPALIB: ";
  const bool bcMode_;
};

}  // namespace OznMpa
