#include "agents/config/router/gnr_instance.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace v3 = talvor::ozn::velkdb;

void CopyGnrName(char (&field)[GNR_NAME_LEN], const std::string& text) {
  std::memset(field, 0, GNR_NAME_LEN);
  std::memcpy(field, text.data(), std::min(text.size(), GNR_NAME_LEN - 1));
}

uint8_t* BuildInstanceList(uint16_t operation, uint32_t gnrId, const std::string& name,
                           const v3::DadProfileConfigMsg& dad) {
  auto* msg = reinterpret_cast<GnrInstanceListMsg*>(NewTlv(GNR_MSG_INSTANCE_LIST, sizeof(GnrInstanceListMsg)));
  msg->operation = htons(operation);
  msg->entrySize = htons(sizeof(GnrInstanceEntry));
  msg->entry.gnrId = htonl(gnrId);
  CopyGnrName(msg->entry.name, name);
  if (operation == GNR_INSTANCE_ADD) {
    msg->entry.dadMode = static_cast<uint8_t>(dad.dad_mode());
    msg->entry.waitTime = htonl(dad.wait_time());
    msg->entry.maxRetries = htonl(dad.ns_retries());
  }
  return reinterpret_cast<uint8_t*>(msg);
}

void GnrInstances::UpdateLogicalRouters(const std::list<v3::LogRouterConfigMsg>& routers, bool add) {
  for (const v3::LogRouterConfigMsg& router : routers) {
    if (add)
      Add(router);
    else
      Delete(router);
  }
}

void GnrInstances::FullSyncLogicalRouters(const std::list<v3::LogRouterConfigMsg>& routers) {
  CFGAGENT_LOG(LEVEL_INFO, "%1: full sync LR instances", appName_);
  host_.SendToDataplane(BuildFullSyncMarker(GNR_FULL_SYNC_START));
  UpdateLogicalRouters(routers, true);
  host_.SendToDataplane(BuildFullSyncMarker(GNR_FULL_SYNC_DONE));
}

void GnrInstances::Add(const v3::LogRouterConfigMsg& router) {
  const std::string name = UuidMsgToString(router.id());
  CFGAGENT_LOG(LEVEL_INFO, "%1: LR %2 (gnr %3) add", appName_, name, router.gnr_id());
  // A profile the cache does not hold leaves every DAD field 0, and the
  // router is recorded under the empty profile id.
  v3::DadProfileConfigMsg dad;
  if (router.has_dad_profile_id() && !l3Table_.GetDadProfile(router.dad_profile_id(), dad)) dad.Clear();
  host_.ReferenceDadProfile(dad.dad_profile_id(), router.id());
  CFGAGENT_LOG(LEVEL_INFO, "DAD Config: %1, %2, %3", UuidMsgToString(dad.dad_profile_id()), dad.wait_time(),
               dad.ns_retries());
  uint8_t* msg = BuildInstanceList(GNR_INSTANCE_ADD, router.gnr_id(), name, dad);
  CFGAGENT_LOG(LEVEL_INFO, "GNRInsAddPB2TLV->GnrInstanceEntry dadMode: %1, waitTime: %2, maxRetries: %3",
               static_cast<unsigned>(static_cast<uint8_t>(dad.dad_mode())), dad.wait_time(), dad.ns_retries());
  host_.SendToDataplane(msg);
}

void GnrInstances::Delete(const v3::LogRouterConfigMsg& router) {
  const std::string name = UuidMsgToString(router.id());
  CFGAGENT_LOG(LEVEL_INFO, "%1: LR %2 (gnr %3) delete", appName_, name, router.gnr_id());
  host_.UnreferenceDadProfile(router.id());
  host_.SendToDataplane(BuildInstanceList(GNR_INSTANCE_DELETE, router.gnr_id(), name, v3::DadProfileConfigMsg()));
}

}  // namespace CfgAgent
