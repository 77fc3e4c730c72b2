// The appliance-proxy hubs ("VOZ") the managers reach this node through:
// one hub's description, copied by value between the MPA part, the
// upstream connections and the command socket, and the ordered set of hubs
// of the management cluster with each member's connection state.
#pragma once

#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "rpc/net/certificate.h"
#include "rpc/net/endpoint.h"
#include "talvor/ozn/messaging/messaging.pb.h"

namespace ozn::mpa {

using EntityType = talvor::ozn::messaging::EntityInfoMsg::EntityType;

enum VozConnectionState : uint32_t { VOZ_NOT_CONNECTED = 0, VOZ_CONNECTED = 1, VOZ_FAILED_TO_CONNECT = 2 };

// "NOT_CONNECTED", "CONNECTED", "FAILED_TO_CONNECT"; "UNKNOWN_CONNECTION_STATE" otherwise.
const char* VozConnectionStateName(uint32_t state);

enum VozMembership : uint32_t { NOT_FOUND = 0, FOUND_MASTER = 1, FOUND_NON_MASTER = 2 };

// "NOT_FOUND" .. "FOUND_NON_MASTER"; "MEMBERSHIP_UNKNOWN" otherwise.
const char* MembershipToString(uint32_t membership);

struct VozEntity {
  std::string uuid;
  uint32_t master = 0;  // 1: the hub hosts the entity's master
};

using VozEntities = std::unordered_map<int, VozEntity>;  // keyed by EntityType

struct VozInfo {
  // A TLS hub's PEM text is parsed here; one that does not parse leaves
  // `certificate` empty and the hub is kept (its users treat it as missing).
  VozInfo(const net::Endpoint& endpoint, const std::string& ip, const std::string& fqdn,
          const VozEntities& entities, const std::string& uuid, bool ssl_enabled,
          const std::string& certificate_pem);

  net::Endpoint endpoint;
  std::string ip;
  std::string fqdn;
  VozEntities entities;
  std::string uuid;
  bool ssl_enabled = false;
  std::string certificate_pem;
  boost::intrusive_ptr<net::X509Certificate> certificate;
  uint32_t state = VOZ_NOT_CONNECTED;
  bool blacklisted = false;
};

class VozAddressCluster {
 public:
  VozAddressCluster() = default;
  virtual ~VozAddressCluster() = default;
  VozAddressCluster(const VozAddressCluster&) = delete;
  VozAddressCluster& operator=(const VozAddressCluster&) = delete;

  // Duplicates are not refused here: the readers check IsClusterMember.
  void AddMember(const net::Endpoint& endpoint, const std::string& ip, const std::string& fqdn,
                 const VozEntities& entities, const std::string& uuid, bool ssl_enabled,
                 const std::string& certificate_pem);
  std::vector<VozInfo> GetVozList();
  size_t MemberCount();
  bool IsClusterMember(const std::string& host, uint16_t port);

  // The first member with that uuid takes the state; NOT_FOUND without one.
  VozMembership ConnectionUp(const std::string& uuid, const net::Endpoint& endpoint);
  VozMembership ConnectionDown(const std::string& uuid, const net::Endpoint& endpoint);
  VozMembership ConnectionFailed(const std::string& uuid, const net::Endpoint& endpoint);

  bool GetConnectedMaster(net::Endpoint& endpoint, std::string& uuid);
  int32_t MasterIndex();
  bool AllFailedToConnect();
  // The member of the same endpoint text takes `voz`'s state.
  void SetMemberState(const VozInfo& voz);
  void ClearBlacklistFlags();
  void ClearFailedToConnect();

 private:
  using Lock = std::lock_guard<std::mutex>;

  VozMembership ChangeState(const std::string& uuid, const net::Endpoint& endpoint, uint32_t state,
                            const char* operation);
  // The caller holds the mutex.
  static VozMembership CalculateMembership(const VozInfo& member);

  std::mutex mutex_;
  std::vector<VozInfo> voz_list_;
};

class MpaException : public std::exception {
 public:
  explicit MpaException(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

class ConfigException : public MpaException {
 public:
  using MpaException::MpaException;
};

}  // namespace ozn::mpa
