// What a manager-channel client knows of one application's messages: it
// turns the daemon's bus-style records into unified messages and back,
// parks the managers' requests by correlation id until the daemon answers,
// and hands synthetic records (registration acknowledgement, close) to the
// daemon's callback. Subclasses name the application's message types.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <boost/intrusive_ptr.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <google/protobuf/message.h>

#include "mpa/busclient/bus_message.h"
#include "mpa/busclient/legacy_bson.h"
#include "rpc/binding/call_handle.h"
#include "rpc/binding/call_observer.h"
#include "talvor/ozn/core_types.pb.h"
#include "talvor/ozn/messaging/appinit/mpa.pb.h"
#include "talvor/ozn/messaging/generic_unified_messaging.pb.h"

namespace ozn {

class MpaClient;

class MpaClientAppSpecific {
 public:
  typedef talvor::ozn::messaging::GenericUnifiedMsg Unified;
  typedef boost::intrusive_ptr<rpc::CallHandle<Unified>> Handle;
  typedef std::chrono::steady_clock Clock;

  static constexpr std::chrono::seconds kStaleAfter{300};

  MpaClientAppSpecific(const std::string& appType, const std::shared_ptr<MpaClient>& client);
  virtual ~MpaClientAppSpecific();
  MpaClientAppSpecific(const MpaClientAppSpecific&) = delete;
  MpaClientAppSpecific& operator=(const MpaClientAppSpecific&) = delete;

  virtual int32_t SendMsg(rmqClientMessage* message, const std::string& vozId);
  virtual int32_t RespondMsg(rmqClientMessage* message);
  virtual bool WithCorrelationId() { return true; }
  virtual bool IsMsgWithVozId(rmqClientMessage*) { return false; }
  // The caller owns the result.
  virtual google::protobuf::Message* GetMpUnifiedMsg(const std::string&) { return nullptr; }
  // The message inside `mpUnifiedMsg` that carries the request.
  virtual google::protobuf::Message* GetRequestMsg(google::protobuf::Message*, const std::string&) { return nullptr; }
  virtual rpc::CallObserver<Unified>* GetRpcCallObserver(rmqClientMessage*) { return nullptr; }
  virtual rpc::CallObserver<talvor::ozn::VoidMsg>* GetVoidCallObserver() { return nullptr; }
  virtual bool IsInitHandshakeNeeded() { return false; }
  virtual bool InitHandshake(uint32_t) { return true; }

  // The first string element of that key in a sent record's header
  // document; none without a document or such an element.
  std::optional<std::string> GetStringObjectFromBson(const void* headers, const char* key) const;
  bool GetGenericUnifiedMsg(Unified& unified, rmqClientMessage* message, const std::string& correlationId,
                            std::string& type);
  int32_t SendRequest(rmqClientMessage* message, bool publish, const std::string& vozId,
                      const std::string& correlationId);

  void AddToCallHandleMap(const std::string& correlationId, const Handle& handle);
  Handle GetFromCallHandleMap(const std::string& correlationId);
  bool IsCorelationIdInCallHandleMap(const std::string& correlationId);
  void RemoveFromCallHandleMap(const std::string& correlationId);
  void PurgeCallHandleMap();
  void PurgeStaleCallHandles();
  // The sweep against a given time, for its tests.
  void PurgeStaleCallHandles(Clock::time_point now);

  void SendMsgToVertical(rmqClientMessage* message);
  void SendRegistrationAckToVertical();
  void SendCloseToVertical();
  bool FinishInitHandshake(uint32_t seq);
  void BuildAppInitMsg(talvor::ozn::messaging::appinit::AppInitMsg* msg);
  void BuildAppInitCfgAckMsg(talvor::ozn::messaging::appinit::AppInitConfigAckMsg* msg, bool ok);
  bool PopulateObserverRmqMsg(rmqClientMessage* out, rmqClientMessage* request);
  // Touches only the message: it may outlive its application.
  static void FreeObserverRmgMsg(rmqClientMessage* message);
  void SetDone();
  // A new handshake starts.
  void ClearDone();
  // Under the done lock.
  void SetLastStatus(int32_t code, const std::string& text);
  // The status the last call ended with: code and text.
  std::pair<int32_t, std::string> LastStatus();

  const std::string& appType() const { return appType_; }
  const std::shared_ptr<MpaClient>& client() const { return client_; }

 private:
  void SendSyntheticToVertical(uint32_t type, bool ack);

  std::unordered_map<std::string, Handle> callHandles_;
  std::unordered_map<std::string, Clock::time_point> insertionTimes_;
  boost::shared_mutex mapLock_;
  const std::string appType_;
  std::shared_ptr<MpaClient> client_;
  int32_t lastStatusCode_ = 0;
  std::string lastStatusText_;
  bool done_ = false;
  std::mutex doneLock_;
  std::condition_variable doneCondition_;
};

}  // namespace ozn
