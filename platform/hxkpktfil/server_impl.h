// Inside the agent server: one Conn per connected agent process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hxk/chardev.h"
#include "hxk/pktfil.h"
#include "hxk/pktfil_agents.h"
#include "platform/hxkpktfil/intake.h"
#include "platform/hxkpktfil/shm_device.h"

namespace hxk::pktfil {

class Conn;
class ShmDevice;

// A filter as the agent holds it; the platform's filterData.
struct Filter {
  Conn* conn;
  hxk_PktfilHandle handle;
  uint32_t id;
  uint32_t port;
  std::atomic<uint32_t> failurePolicy{0};  // as last configured
  std::atomic<bool> live{false};  // the agent said it made it
  std::atomic<bool> registered{false};
  std::vector<uint8_t> savedState;  // between the platform's length and save calls
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(AgentServer::Impl* server, int fd);
  ~Conn();

  void Start();
  // Ends the stream; the reader then takes the agent down.
  void Shutdown();
  bool Finished() const { return finished_.load(); }
  void Join();

  const std::string& name() const { return name_; }
  bool registered() const { return registered_.load(); }
  // Registered with the platform too: its filters can be made.
  bool ready() const { return ready_.load(); }
  uint64_t registrationId() const { return registrationId_; }
  uint64_t tokenWord() const { return tokenWord_; }
  // What connects a ring device to this registration, with its id.
  uint32_t gricomId() const { return uint32_t(registrationId_ & 0xffff); }
  std::atomic<bool> tokenSeen{false};
  std::atomic<ShmDevice*> shm{nullptr};  // the ring the agent's frames take

  // A request and its reply of `replyType` by message id; null on time-out
  // (the configured reply time-out unless one is given) or a closed stream.
  Msg Ask(Msg request, uint32_t replyType, uint32_t timeoutMs = 0);
  bool Send(const PktfilMsg* m);
  // Frames to the agent; false when it cannot take them now.
  bool SendPacket(const std::vector<uint8_t>& bytes);

  std::shared_ptr<Filter> FindFilter(uint32_t id);
  std::vector<std::shared_ptr<Filter>> Filters();

  // The platform's callbacks (filters.cc).
  HXK_ReturnStatus CreateFilter(hxk_PktfilHandle handle, void** filterData);
  HXK_ReturnStatus DestroyFilter(Filter* f);
  void ProcessPackets(Filter* f, hxk_PktList* list, uint32_t dir);
  void ConfigurationChanged(Filter* f);
  // An injected frame, from the stream or a ring.
  void OnInject(const PktfilMsg* m);

  AgentServer::Impl* server() const { return server_; }

 private:
  void ReadLoop();
  void Dispatch(Msg m);
  void OnRegister(const PktfilMsg* m);
  void OnIoctlRequest(const PktfilMsg* m);
  void OnEchoRequest(const PktfilMsg* m);
  void EchoLoop();
  bool Answer(Msg m);  // a reply someone waits for
  void RegisterFastPath();
  void TakeDown();
  bool SendAll(const uint8_t* p, size_t n, int timeoutMs);
  uint32_t FreeFilterId();

  AgentServer::Impl* server_;
  int fd_;
  std::thread reader_, control_, echo_;
  std::atomic<bool> closed_{false}, finished_{false}, registered_{false}, ready_{false};
  std::string name_;
  uint64_t registrationId_ = 0, tokenWord_ = 0;
  hxk_PktfilFastPathHandle fastPath_ = nullptr;

  std::mutex writeMu_;

  std::mutex waitMu_;
  std::condition_variable waitCv_;
  struct Wait {
    uint32_t type;
    Msg reply;
    bool done = false;
  };
  std::map<uint16_t, Wait*> waits_;
  uint16_t lastMsgId_ = 0;

  std::mutex filterMu_;
  std::map<uint32_t, std::shared_ptr<Filter>> filters_;
  uint32_t nextGeneration_ = 0;
};

struct AgentServer::Impl {
  hxk::Host* host;
  AgentServerConfig config;
  std::string gricomPath;
  int unixFd = -1, tcpFd = -1, stopFd = -1;
  uint16_t tcpPort = 0;
  std::thread acceptor;
  hxk_CharDev klib = nullptr;
  std::vector<std::unique_ptr<ShmDevice>> shmDevices;

  mutable std::mutex mu;
  std::vector<std::shared_ptr<Conn>> conns;
  std::atomic<uint64_t> delivered{0}, injected{0}, dropped{0}, refused{0};
  uint64_t nextRegistration = 0;

  void AcceptLoop();
  void Accept(int listener);
  void Reap(bool all);
  // The registered agent of that name, or of that registration.
  std::shared_ptr<Conn> Agent(const std::string& name) const;
  std::shared_ptr<Conn> ByRegistration(uint64_t id) const;
  bool NameTaken(const std::string& name, const Conn* self) const;
  uint64_t NewRegistrationId();
};

HXK_ReturnStatus StartKlibDevice(AgentServer::Impl* server);
void StopKlibDevice(AgentServer::Impl* server);

}  // namespace hxk::pktfil
