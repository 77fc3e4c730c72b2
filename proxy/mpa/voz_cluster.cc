/*
 * Keeps the cluster's hubs in the order they were added, each with its connection state.
 * Connection events find a member by uuid, change its state and report whether that hub hosts the
 * MP master; the queries scan the same list. The public methods lock the mutex, directly or
 * through ChangeState, and it is not recursive, so none may be called while it is held. The
 * helpers that judge a single member take no lock.
 */
#include "proxy/mpa/voz_cluster.h"

#include "proxy/mpa/mpa_log.h"

namespace ozn::mpa {

namespace {

// Needs both an ENTITY_MP entry and a master value of 1; a member without the entry is simply no
// master.
bool IsMpMaster(const VozInfo& member) {
  auto mp = member.entities.find(talvor::ozn::messaging::EntityInfoMsg::ENTITY_MP);
  return mp != member.entities.end() && mp->second.master == 1;
}

}  // namespace

const char* VozConnectionStateName(uint32_t state) {
  switch (state) {
    case VOZ_NOT_CONNECTED:
      return "NOT_CONNECTED";
    case VOZ_CONNECTED:
      return "CONNECTED";
    case VOZ_FAILED_TO_CONNECT:
      return "FAILED_TO_CONNECT";
    default:
      return "UNKNOWN_CONNECTION_STATE";
  }
}

const char* MembershipToString(uint32_t membership) {
  switch (membership) {
    case NOT_FOUND:
      return "NOT_FOUND";
    case FOUND_MASTER:
      return "FOUND_MASTER";
    case FOUND_NON_MASTER:
      return "FOUND_NON_MASTER";
    default:
      return "MEMBERSHIP_UNKNOWN";
  }
}

VozInfo::VozInfo(const net::Endpoint& endpoint_, const std::string& ip_, const std::string& fqdn_,
                 const VozEntities& entities_, const std::string& uuid_, bool ssl_enabled_,
                 const std::string& certificate_pem_)
    : endpoint(endpoint_),
      ip(ip_),
      fqdn(fqdn_),
      entities(entities_),
      uuid(uuid_),
      ssl_enabled(ssl_enabled_),
      certificate_pem(certificate_pem_) {
  // A hub without TLS never gets its PEM text parsed, so certificate is empty there as well as
  // after a failed parse; ssl_enabled tells the two apart.
  if (!ssl_enabled) return;
  MPA_LOG(OZN_INFO).put("VozInfo: getting certificate for - %s", certificate_pem.c_str());
  boost::system::error_code error;
  certificate = net::X509Certificate::FromPemData(certificate_pem, error);
  if (error || !certificate) {
    // An error counts as failure even if an object came back, so users need to test only the
    // pointer.
    certificate.reset();
    MPA_LOG(OZN_INFO).put("VozInfo: invalid certificate %s for endpoint %s with uuid %s", certificate_pem.c_str(),
                          endpoint.c_str(), uuid.c_str());
  }
}

void VozAddressCluster::AddMember(const net::Endpoint& endpoint, const std::string& ip, const std::string& fqdn,
                                  const VozEntities& entities, const std::string& uuid, bool ssl_enabled,
                                  const std::string& certificate_pem) {
  MPA_LOG(OZN_INFO).put("VozAddressCluster: AddMember: ip = %s, fqdn = %s, endpoint = %s", ip.c_str(), fqdn.c_str(),
                        endpoint.c_str());
  // Built before the lock is taken, so parsing the certificate does not hold up the other methods.
  VozInfo member(endpoint, ip, fqdn, entities, uuid, ssl_enabled, certificate_pem);
  Lock lock(mutex_);
  voz_list_.push_back(std::move(member));
}

std::vector<VozInfo> VozAddressCluster::GetVozList() {
  Lock lock(mutex_);
  // A copy: later changes in the cluster do not show in it, and a state changed in it goes back
  // through SetMemberState.
  return voz_list_;
}

size_t VozAddressCluster::MemberCount() {
  Lock lock(mutex_);
  return voz_list_.size();
}

bool VozAddressCluster::IsClusterMember(const std::string& host, uint16_t port) {
  MPA_LOG(OZN_DEBUG).put("Check if VOZ at %s:%u is part of cluster", host.c_str(), unsigned{port});
  Lock lock(mutex_);
  for (const VozInfo& member : voz_list_) {
    if (member.endpoint.host() == host && member.endpoint.port() == port) return true;
  }
  return false;
}

VozMembership VozAddressCluster::ChangeState(const std::string& uuid, const net::Endpoint& endpoint, uint32_t state,
                                             const char* operation) {
  Lock lock(mutex_);
  for (VozInfo& member : voz_list_) {
    // Matching goes by uuid alone; endpoint and operation serve only the log line below.
    if (member.uuid != uuid) continue;
    member.state = state;
    // The state is already stored at this point, so NOT_FOUND can also mean a known hub without an
    // MP entry, whose state was still updated.
    return CalculateMembership(member);
  }
  MPA_LOG(OZN_INFO).put("VozAddressCluster::%s %s not in voz_list_", operation, endpoint.c_str());
  return NOT_FOUND;
}

VozMembership VozAddressCluster::ConnectionUp(const std::string& uuid, const net::Endpoint& endpoint) {
  return ChangeState(uuid, endpoint, VOZ_CONNECTED, "ConnectionUp");
}

VozMembership VozAddressCluster::ConnectionDown(const std::string& uuid, const net::Endpoint& endpoint) {
  return ChangeState(uuid, endpoint, VOZ_NOT_CONNECTED, "ConnectionDown");
}

VozMembership VozAddressCluster::ConnectionFailed(const std::string& uuid, const net::Endpoint& endpoint) {
  return ChangeState(uuid, endpoint, VOZ_FAILED_TO_CONNECT, "ConnectionFailed");
}

VozMembership VozAddressCluster::CalculateMembership(const VozInfo& member) {
  auto mp = member.entities.find(talvor::ozn::messaging::EntityInfoMsg::ENTITY_MP);
  if (mp == member.entities.end()) {
    MPA_LOG(OZN_INFO).put("VozAddressCluster::CalculateMembership MP not found at %s", member.endpoint.c_str());
    return NOT_FOUND;
  }
  if (mp->second.master == 1) {
    MPA_LOG(OZN_INFO).put("VozAddressCluster::CalculateMembership MP master at %s", member.endpoint.c_str());
    return FOUND_MASTER;
  }
  MPA_LOG(OZN_INFO).put("VozAddressCluster::CalculateMembership MP non-master at %s", member.endpoint.c_str());
  return FOUND_NON_MASTER;
}

bool VozAddressCluster::GetConnectedMaster(net::Endpoint& endpoint, std::string& uuid) {
  Lock lock(mutex_);
  for (const VozInfo& member : voz_list_) {
    // Both conditions must hold for the same member; when none qualifies, the outputs keep what
    // the caller put in them.
    if (member.state != VOZ_CONNECTED || !IsMpMaster(member)) continue;
    endpoint = member.endpoint;
    uuid = member.uuid;
    return true;
  }
  return false;
}

int32_t VozAddressCluster::MasterIndex() {
  Lock lock(mutex_);
  // The index follows the order of AddMember, as GetVozList does: a master added second gives 1.
  // Connection state is not considered.
  for (size_t i = 0; i < voz_list_.size(); ++i) {
    if (IsMpMaster(voz_list_[i])) return static_cast<int32_t>(i);
  }
  return -1;
}

bool VozAddressCluster::AllFailedToConnect() {
  Lock lock(mutex_);
  for (const VozInfo& member : voz_list_) {
    if (member.state != VOZ_FAILED_TO_CONNECT) return false;
  }
  // An empty cluster ends here too, so the answer is true with no members.
  return true;
}

void VozAddressCluster::SetMemberState(const VozInfo& voz) {
  Lock lock(mutex_);
  for (VozInfo& member : voz_list_) {
    // Members are matched by endpoint text here, not by uuid as in ChangeState; a voz that matches
    // none changes nothing.
    if (member.endpoint.url() != voz.endpoint.url()) continue;
    member.state = voz.state;
    return;
  }
}

void VozAddressCluster::ClearBlacklistFlags() {
  Lock lock(mutex_);
  for (VozInfo& member : voz_list_) {
    MPA_LOG(OZN_INFO).put("VozAddressCluster: Clearing Blacklist flag for VOZ %s", member.endpoint.c_str());
    member.blacklisted = false;
  }
}

void VozAddressCluster::ClearFailedToConnect() {
  Lock lock(mutex_);
  for (VozInfo& member : voz_list_) {
    // Connected members keep their state. Until another failure is recorded, AllFailedToConnect
    // then answers false for a cluster with members.
    if (member.state != VOZ_FAILED_TO_CONNECT) continue;
    MPA_LOG(OZN_INFO).put(
        "VozAddressCluster: Clearing FAILED_TO_CONNECT and setting it to NOT_CONNECTED for VOZ %s",
        member.endpoint.c_str());
    member.state = VOZ_NOT_CONNECTED;
  }
}

}  // namespace ozn::mpa
