/*
 * Keeps a process-wide table of per-port facts that tests fill in, and answers the hxk_ port
 * queries from it. SetPortFacts and ClearPortFacts change the table, the extern "C" functions look
 * ports up in it, and one mutex guards both maps. A port's vNIC handle is its own port number, so
 * a handle from hxk_VNICHandleGet leads hxk_VNICIndexGet back to the same entry.
 */
#include "datapath/qev/modules/rtm/tests/fake_port_facts.h"

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "datapath/qev/modules/rtm/rtm_port.h"

namespace ozn::rtm::testing {
namespace {

std::mutex mu;
std::map<uint32_t, PortFacts> facts;
std::map<std::string, std::vector<uint32_t>> members;

}  // namespace

void SetPortFacts(const std::string& portset, uint32_t port, PortFacts f) {
  std::lock_guard<std::mutex> g(mu);
  // A port is listed only the first time it is set; a later call replaces its facts but neither
  // lists it twice nor moves it to another portset.
  if (!facts.count(port)) members[portset].push_back(port);
  facts[port] = std::move(f);
}

void ClearPortFacts() {
  std::lock_guard<std::mutex> g(mu);
  facts.clear();
  members.clear();
}

}  // namespace ozn::rtm::testing

using namespace ozn::rtm::testing;

extern "C" {

__attribute__((visibility("default"))) HXK_ReturnStatus hxk_PortGetClientType(hxk_PortID port, uint32_t* type) {
  std::lock_guard<std::mutex> g(mu);
  auto it = facts.find(port);
  if (it == facts.end()) return HXK_NOT_FOUND;
  *type = it->second.clientType;
  return HXK_OK;
}

__attribute__((visibility("default"))) uint32_t hxk_VMUUIDGetMaxLength(void) { return 133; }

__attribute__((visibility("default"))) HXK_ReturnStatus hxk_PortGetVMUUID(hxk_PortID port, char* uuid, uint32_t len) {
  std::lock_guard<std::mutex> g(mu);
  auto it = facts.find(port);
  if (it == facts.end()) return HXK_NOT_FOUND;
  if (it->second.uuidFails) return HXK_NOT_READY;
  std::strncpy(uuid, it->second.uuid.c_str(), len - 1);
  return HXK_OK;
}

// No lookup here: an unknown port still gets a handle and fails only in hxk_VNICIndexGet.
__attribute__((visibility("default"))) HXK_ReturnStatus hxk_VNICHandleGet(hxk_PortID port, hxk_VNICHandle* out) {
  *out = port;
  return HXK_OK;
}

__attribute__((visibility("default"))) HXK_ReturnStatus hxk_VNICIndexGet(hxk_VNICHandle vnic, uint32_t* index) {
  std::lock_guard<std::mutex> g(mu);
  auto it = facts.find(static_cast<uint32_t>(vnic));
  if (it == facts.end()) return HXK_NOT_FOUND;
  *index = it->second.vnic;
  return HXK_OK;
}

__attribute__((visibility("default"))) HXK_ReturnStatus hxk_PortsetForAllPorts(hxk_Portset* ps,
                                                                              hxk_PortsetForAllPortsCB cb,
                                                                              void* data) {
  // The callbacks run on a copy, after the mutex is released, because a callback that queries a
  // port would lock the same non-recursive mutex again.
  std::vector<uint32_t> ports;
  {
    std::lock_guard<std::mutex> g(mu);
    ports = members[hxk_PortsetName(ps)];
  }
  for (uint32_t p : ports)
    if (HXK_ReturnStatus st = cb(ps, p, data); st != HXK_OK) return st;
  return HXK_OK;
}
}
