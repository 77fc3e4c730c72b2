// A test peer of the port-control channel: the module's end of the link,
// served in the test process on the channel's socket
// ($HXK_ROOT/hxklink/<name>, where the agent's kernel link connects).
//
// KcpModel applies what the agent sends the way the module does: Update
// messages with the more flag wait for the one that closes their batch;
// consecutive one-property records of one port (or hxknic) with the same
// key join their values; a GNS property with the key of the last one of its
// switch continues it; operation 1 sets, 2 clears (the block key 101 clears
// to "false"), 3 replaces the record's properties. Lists replace the list.
//
// KcpPeer answers a Session Open with Open ACK, the scripted full sync and
// Full Sync End (all with the open's id), and a DP status query with its
// status; every message both ways is kept for the test.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace CfgAgent::testing {

using Bytes = std::vector<uint8_t>;

struct KcpModel {
  using Properties = std::map<uint16_t, std::string>;
  std::map<std::string, Properties> ports;
  std::map<std::string, Properties> hxknics;
  std::map<std::string, Properties> gns;  // "" holds the all-switch properties
  std::vector<std::string> portList, hxknicList, gnsList, containerList;
  std::map<std::string, std::vector<std::string>> portContainers;
  std::vector<Bytes> containers;  // 152-byte entries
  size_t batches = 0;
  std::vector<Bytes> pending;  // messages of an open batch

  // One message from the agent; a closed batch is applied.
  void Receive(const Bytes& msg);
  void Apply(const std::vector<Bytes>& batch);
};

// Message builders of the module's side.
Bytes KcpSessionCtrl(uint8_t control, uint32_t id);
Bytes KcpDpStatus(bool outOfSync);
// A VIF Update with one record {vif, port, switch, type}; status 1 adds the
// status property, `macs` a MAC property, `bindings` one bindings property
// of that many entries (IPv4 10.0.0.x, VLAN 100, ARP snooping).
Bytes KcpVifUpdate(uint8_t op, const std::string& vif, const std::string& port, const std::string& sw, uint8_t type,
                   uint8_t status, const std::vector<Bytes>& macs, size_t bindings, bool more = false);
Bytes KcpUplinkUpdate(uint8_t op, const std::vector<std::vector<std::string>>& uplinks);
Bytes KcpNotification(uint16_t type, const Bytes& data);

class KcpPeer {
 public:
  // Listens on $HXK_ROOT/hxklink/<name> (HXK_ROOT must be set).
  explicit KcpPeer(const std::string& name);
  ~KcpPeer();

  // What the module sends after an open's ACK, before Full Sync End.
  void SetFullSync(std::vector<Bytes> messages);
  void SetOutOfSync(bool v) { outOfSync_ = v; }
  void SetAutoSession(bool v) { autoSession_ = v; }
  // Called with every message from the agent, under the peer's lock; with
  // keep false the peer neither records messages nor applies them.
  void SetObserver(std::function<void(const Bytes&)> observer, bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
    keep_ = keep;
  }
  bool Send(const Bytes& msg);

  // Waits (generously) for `ready` over the peer's state, under its lock.
  bool WaitFor(const std::function<bool(const KcpPeer&)>& ready, int seconds = 30);
  const KcpModel& model() const { return model_; }
  const std::vector<Bytes>& received() const { return received_; }
  size_t Count(uint16_t type) const;
  uint32_t lastOpenId() const { return lastOpenId_; }
  int connections() const { return connections_; }
  std::unique_lock<std::mutex> Lock() const { return std::unique_lock<std::mutex>(mutex_); }

 private:
  void Run();
  void OnMessage(const Bytes& msg);

  std::string path_;
  int listenFd_ = -1;
  int peerFd_ = -1;
  int stopFd_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  KcpModel model_;
  std::vector<Bytes> received_;
  std::vector<Bytes> fullSync_;
  bool outOfSync_ = false;
  bool autoSession_ = true;
  bool keep_ = true;
  std::function<void(const Bytes&)> observer_;
  uint32_t lastOpenId_ = 0;
  int connections_ = 0;
};

}  // namespace CfgAgent::testing
