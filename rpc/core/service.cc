/*
 * Ties calls to the life of the service they run in. The registry maps method names to a method
 * and its service's gate, and the consumers enter that gate around the steps that run service
 * code. Unregistering takes the methods out of the map, then seals the gate: new entries are
 * refused, running ones are waited for, and calls still live are told that the service is gone. A
 * call's slot is held by its consumer and watched weakly by the gate; its ended flag settles which
 * of them reports the end.
 */
#include "rpc/core/service.h"

#include <algorithm>

#include <boost/make_shared.hpp>

#include "rpc/core/kept_blocks.h"
#include "rpc/core/library_log_level.h"

namespace ozn::rpc {

// ---- gate ------------------------------------------------------------------

namespace {

// The gates this thread is inside, innermost last: a seal from inside its
// own gate (a service that unregisters itself from one of its calls) does
// not wait for itself.
thread_local std::vector<const ServiceGate*> entered_gates;

// A thread can be inside one gate more than once, and every entry counts: with A, B, A on the
// stack the answer for A is 2.
int EntriesOfThisThread(const ServiceGate* gate) {
  int n = 0;
  for (const ServiceGate* g : entered_gates) n += g == gate;
  return n;
}

const Status kServiceGone(Status::UNAVAILABLE, "the service was unregistered");

}  // namespace

ServiceGate::CallSlot::~CallSlot() {
  if (owns_handler) delete handler;
}

// A null gate counts as entered, so ungated calls pass, and the destructor then has nothing to
// leave.
ServiceGate::Entry::Entry(ServiceGate* gate) : gate_(gate), entered_(!gate || gate->Enter()) {}

ServiceGate::Entry::~Entry() {
  if (gate_ && entered_) gate_->Leave();
}

bool ServiceGate::Enter() {
  // Count first, then look at the seal; Seal sets its flag first and then reads the count. So
  // either this entry sees the seal or Seal sees the entry. Testing before counting would let an
  // entry slip in after the wait had ended.
  inside_.fetch_add(1);
  if (sealed_.load()) {
    Out();
    return false;
  }
  entered_gates.push_back(this);
  return true;
}

void ServiceGate::Leave() {
  // Drops the last element unseen, so entries must end on the thread that made them, innermost
  // first.
  entered_gates.pop_back();
  Out();
}

void ServiceGate::Out() {
  inside_.fetch_sub(1);
  if (sealed_.load()) {
    // Seal tests the count under this mutex. Without the lock the notification could fall between
    // that test and the sleep, and Seal would miss it.
    std::lock_guard<std::mutex> lock(mutex_);
    left_.notify_all();
  }
}

void ServiceGate::Track(const boost::shared_ptr<CallSlot>& slot) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Ended calls are swept out once the list has doubled since the last
  // sweep: a constant cost per call, however many stay live.
  if (slots_.size() >= 2 * swept_size_ + 16) {
    // From a swept size of 0 the first sweep comes at 16 slots; if 10 are still live then, the
    // next comes at 36.
    slots_.erase(std::remove_if(slots_.begin(), slots_.end(), [](const auto& s) { return s.expired(); }),
                 slots_.end());
    swept_size_ = slots_.size();
  }
  slots_.push_back(slot);
}

void ServiceGate::Seal() {
  std::vector<boost::shared_ptr<CallSlot>> live;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Only the first caller goes on; a later one returns at once, without waiting.
    if (sealed_.exchange(true)) return;
    const int own = EntriesOfThisThread(this);
    // Sealing from inside two nested entries makes own 2, so the wait ends when only those two are
    // left. Waiting releases the mutex, which Out needs.
    left_.wait(lock, [&] { return inside_.load() <= own; });
    for (const auto& s : slots_) {
      // These strong holds keep the slots, and the handlers they own, alive through the loop
      // below.
      if (boost::shared_ptr<CallSlot> slot = s.lock()) live.push_back(slot);
    }
    slots_.clear();
  }
  // Nothing else runs in the service now: what its live calls still wait
  // for is told here.
  for (const auto& slot : live) {
    MethodHandler* handler = nullptr;
    boost::function<void(const Status&)> status_callback;
    boost::intrusive_ptr<RpcCall> call;
    {
      std::lock_guard<std::mutex> lock(slot->mutex);
      // Whoever sets ended first reports the end, so an observer already told by CallStatus is not
      // told again. What is needed is taken out under the slot's lock and run after it, so that
      // service code can come back to this slot without a deadlock.
      if (slot->ended) continue;
      slot->ended = true;
      if (slot->owns_handler) handler = slot->handler;
      status_callback.swap(slot->status_callback);
      call.swap(slot->call);
    }
    if (handler) handler->RunObserverCallStatus(kServiceGone);
    if (status_callback) status_callback(kServiceGone);
    // The peer hears it too; the call then ends without the service.
    if (call) call->Done(kServiceGone);
  }
}

// ---- registry ----------------------------------------------------------------

RpcServiceRegistry::RpcServiceRegistry(unsigned int id)
    : name_("RpcServiceRegistry[" + std::to_string(id) + "]") {}

RpcServiceRegistry::~RpcServiceRegistry() = default;

void RpcServiceRegistry::RegisterService(ServiceBase* service, unsigned long setting) {
  RpcService& record = service->service();
  OZN_RPC_LOG(OZN_INFO).put("%s Registering local service %s", name_.c_str(), record.name);
  std::lock_guard<std::mutex> lock(mutex_);
  boost::shared_ptr<ServiceGate>& gate = gates_[service];
  // A service registered again keeps its open gate, so one seal covers all its calls. A sealed
  // gate would refuse every call and is replaced.
  if (!gate || gate->sealed()) gate.reset(new ServiceGate());
  services_.emplace(record.name, ServiceInfo(&record, setting));
  for (RpcServiceMethod& method : record.methods) methods_[method.full_method_name] = MethodEntry{&method, gate};
}

void RpcServiceRegistry::UnregisterService(ServiceBase* service) {
  RpcService& record = service->service();
  OZN_RPC_LOG(OZN_INFO).put("%s Unregistering local service %s", name_.c_str(), record.name);
  boost::shared_ptr<ServiceGate> gate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (RpcServiceMethod& method : record.methods) methods_.erase(method.full_method_name);
    services_.erase(record.name);
    auto it = gates_.find(service);
    if (it != gates_.end()) {
      gate = it->second;
      gates_.erase(it);
    }
  }
  // Sealed without the registry lock, because it waits for running handlers and one of those may
  // itself be asking the registry for something. A call that found its method before the removal
  // is refused at the gate.
  if (gate) gate->Seal();
}

void RpcServiceRegistry::SetOnStreamOpen(const stream_open_handler& handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_open_ = handler;
}

void RpcServiceRegistry::SetOnStreamClose(const stream_close_handler& handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_close_ = handler;
}

std::vector<std::string> RpcServiceRegistry::GetServiceNames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& entry : services_) names.push_back(entry.first);
  return names;
}

ServiceRegistry::ServiceInfo RpcServiceRegistry::GetServiceInfo(const std::string& service) const {
  OZN_RPC_LOG(OZN_TRACE).put("%s GetService(%s)", name_.c_str(), service.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = services_.find(service);
  // An unknown name is no error: it gives a null record and a setting of 0.
  return it == services_.end() ? ServiceInfo(nullptr, 0) : it->second;
}

RpcServiceMethod* RpcServiceRegistry::GetMethod(const std::string& full_method_name) const {
  return FindMethod(full_method_name).method;
}

ServiceRegistry::MethodEntry RpcServiceRegistry::FindMethod(const std::string& full_method_name) const {
  OZN_RPC_LOG(OZN_TRACE).put("%s GetMethod(%s)", name_.c_str(), full_method_name.c_str());
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = methods_.find(full_method_name);
  return it == methods_.end() ? MethodEntry() : it->second;
}

ServiceRegistry::stream_open_handler RpcServiceRegistry::GetOnStreamOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returned by value, so the caller can run it without the registry lock.
  return on_open_;
}

ServiceRegistry::stream_close_handler RpcServiceRegistry::GetOnStreamClose() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return on_close_;
}

namespace server::detail {

GatedConsumer::GatedConsumer(RpcServiceMethod* method, const boost::intrusive_ptr<RpcCall>& call,
                             const boost::shared_ptr<ServiceGate>& gate)
    : method_(method), call_(call), gate_(gate), slot_(boost::allocate_shared<ServiceGate::CallSlot>(KeptAllocator<ServiceGate::CallSlot>())) {
  slot_->call = call;
  if (gate_) gate_->Track(slot_);
}

GatedConsumer::~GatedConsumer() {
  // Declared before the lock and so destroyed after it: what may be the last hold on the call is
  // dropped with the mutex free.
  boost::intrusive_ptr<RpcCall> call;
  std::lock_guard<std::mutex> lock(slot_->mutex);
  call.swap(slot_->call);
}

void GatedConsumer::TakeStatusCallback() {
  if (!call_->status_callback) return;
  {
    std::lock_guard<std::mutex> lock(slot_->mutex);
    // The callback moves to the slot, where Seal can reach it too, and the call gets a wrapper
    // that enters the gate first. Whichever swaps it out runs it, so it runs at most once.
    slot_->status_callback.swap(call_->status_callback);
  }
  boost::weak_ptr<ServiceGate> gate = gate_;
  const bool gated = gate_ != nullptr;
  // Weak, because the slot holds the call and the call holds this wrapper; a strong hold would
  // close a cycle.
  boost::weak_ptr<ServiceGate::CallSlot> weak = slot_;
  call_->SetStatusCallback([gate, gated, weak](const Status& status) {
    boost::shared_ptr<ServiceGate::CallSlot> slot = weak.lock();
    if (!slot) return;
    boost::shared_ptr<ServiceGate> held = gate.lock();
    // Tells a gate that has gone from a consumer that had none: the first stops here, the second
    // goes on with a null gate.
    if (gated && !held) return;
    ServiceGate::Entry entry(held.get());
    if (!entry) return;
    boost::function<void(const Status&)> callback;
    {
      std::lock_guard<std::mutex> lock(slot->mutex);
      callback.swap(slot->status_callback);
    }
    if (callback) callback(status);
  });
}

// The call keeps its server context for its life, which the consumer's
// hold on the call outlasts: Next reads it there instead of a copy.
Status RpcServiceMethodConsumer<false>::Prepare(const BaseContext&) { return Status(Status::SUCCESS); }

Status RpcServiceMethodConsumer<false>::Next(const array_view<unsigned char>& payload) {
  ServiceGate::Entry entry(gate_.get());
  if (!entry) return kServiceGone;
  MethodHandler::Parameters params{call_, call_->server_ctx(), payload};
  Status status = method_->handler()->RunHandler(params);
  TakeStatusCallback();
  return status;
}

Status RpcServiceMethodConsumer<false>::RemoteStatus(const Status&) { return Status(Status::SUCCESS); }

Status RpcServiceMethodConsumer<false>::CallStatus(const Status&) {
  std::lock_guard<std::mutex> lock(slot_->mutex);
  // Makes a later Seal pass this call over.
  slot_->ended = true;
  return Status(Status::SUCCESS);
}

Status RpcServiceMethodConsumer<true>::Prepare(const BaseContext& context) {
  ServiceGate::Entry entry(gate_.get());
  if (!entry) return kServiceGone;
  const array_view<unsigned char> empty;
  MethodHandler::Parameters params{call_, static_cast<const ServerContext&>(context), empty};
  MethodHandler* fresh = method_->handler();
  {
    std::lock_guard<std::mutex> lock(slot_->mutex);
    if (slot_->owns_handler) delete slot_->handler;
    // Stored before it runs, so the slot deletes it even if RunHandler fails. A second Prepare
    // replaces the handler of the first.
    slot_->handler = fresh;
    slot_->owns_handler = true;
  }
  Status status = fresh->RunHandler(params);
  TakeStatusCallback();
  if (!status.ok()) {
    // The call fails without an observer to tell.
    std::lock_guard<std::mutex> lock(slot_->mutex);
    slot_->ended = true;
  }
  return status;
}

Status RpcServiceMethodConsumer<true>::Next(const array_view<unsigned char>& payload) {
  ServiceGate::Entry entry(gate_.get());
  if (!entry) return kServiceGone;
  // No handler means no Prepare got past the gate, so there is nobody to take the payload.
  return slot_->handler ? slot_->handler->RunObserverNext(payload) : Status(Status::INTERNAL);
}

Status RpcServiceMethodConsumer<true>::RemoteStatus(const Status& status) {
  ServiceGate::Entry entry(gate_.get());
  if (!entry) return kServiceGone;
  return slot_->handler ? slot_->handler->RunObserverRemoteStatus(status) : Status(Status::INTERNAL);
}

Status RpcServiceMethodConsumer<true>::CallStatus(const Status& status) {
  ServiceGate::Entry entry(gate_.get());
  // A refused entry means the gate is sealed, and Seal tells the observers of live calls itself;
  // hence success here.
  if (!entry) return Status(Status::SUCCESS);
  {
    std::lock_guard<std::mutex> lock(slot_->mutex);
    // Already set if Prepare failed or the end was reported before; the observer then hears
    // nothing more.
    if (slot_->ended) return Status(Status::SUCCESS);
    slot_->ended = true;
  }
  return slot_->handler ? slot_->handler->RunObserverCallStatus(status) : Status(Status::INTERNAL);
}

}  // namespace server::detail
}  // namespace ozn::rpc
