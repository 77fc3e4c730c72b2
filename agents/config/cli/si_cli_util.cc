#include "agents/config/cli/si_cli_util.h"

#include <boost/intrusive_ptr.hpp>
#include <algorithm>
#include <cstdio>

extern "C" {
#include "openvswitch/json.h"
#include "unixctl.h"
}

#include "agents/config/cli/cli_server.h"
#include "agents/config/cli/cli_util.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent {

namespace {

using AppPtr = boost::intrusive_ptr<SIApp>;

const char* kNoApplication = "Query Service Path fail: service insertion is not running";

AppPtr App() {
  CliServer* server = CliServer::Current();
  return server ? server->GetSiApp() : AppPtr();
}

void Fail(unixctl_conn* conn, const char* reply) { unixctl_command_reply_error(conn, reply); }

void PutInt(json* object, const char* name, long long value) { json_object_put(object, name, json_integer_create(value)); }

void PutDirection(json* object, const char* prefix, uint32_t hopCount, const SiServicePathDirection& d) {
  const std::string p = prefix;
  PutInt(object, (p + "_len").c_str(), hopCount);
  PutInt(object, (p + "_path_id").c_str(), d.pathId);
  PutInt(object, (p + "_host_cross_count").c_str(), d.hostCrossCount);
  PutInt(object, (p + "_host_local_count").c_str(), d.hostLocalCount);
  PutInt(object, (p + "_is_active").c_str(), d.isActive);
  PutInt(object, (p + "_in_maintenance_mode").c_str(), d.inMaintenanceMode);
  json* hops = json_array_create_empty();
  // A count past the array shows the hops there are.
  const size_t n = std::min<size_t>(hopCount, d.hops.size());
  for (size_t i = 0; i < n; ++i) json_array_add(hops, SiCliUtil::HopToJson(d.hops[i]));
  json_object_put(object, (p + "_hop_list").c_str(), hops);
}

// A chain id other than 0, or an error reply.
bool ReadChainId(unixctl_conn* conn, const char* text, const char* badLine, uint32_t& chain) {
  if (!SiCliUtil::ParseChainId(text, chain)) {
    CFGAGENT_LOG(LEVEL_ERROR, badLine, text).tag("errorCode:LCP00703");
    Fail(conn, "Query Service Path fail");
    return false;
  }
  if (chain == 0) {
    CFGAGENT_LOG(LEVEL_ERROR, "CLI: chain ID cannot be 0.").tag("errorCode:LCP00703");
    Fail(conn, "Query Service Path fail");
    return false;
  }
  return true;
}

}  // namespace

bool SiCliUtil::ParseChainId(const std::string& text, uint32_t& id) { return ParseUint32(text, id, true); }

json* SiCliUtil::HopToJson(const SiServicePathHop& hop) {
  json* object = json_object_create();
  char mac[18];
  std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", static_cast<unsigned>((hop.mac >> 40) & 0xff),
                static_cast<unsigned>((hop.mac >> 32) & 0xff), static_cast<unsigned>((hop.mac >> 24) & 0xff),
                static_cast<unsigned>((hop.mac >> 16) & 0xff), static_cast<unsigned>((hop.mac >> 8) & 0xff),
                static_cast<unsigned>(hop.mac & 0xff));
  json_object_put_string(object, "mac", mac);
  json_object_put_string(object, "vif", hop.vifId.c_str());
  PutInt(object, "is_liveness_support", hop.livenessSupport);
  PutInt(object, "can_decrement_si", hop.canDecrementSi);
  PutInt(object, "is_active_from_vur", hop.activeFromCcp);
  PutInt(object, "is_active_from_dp", hop.activeFromDp);
  json_object_put_string(object, "svm_action",
                         hop.svmAction == 0 ? "copy" : hop.svmAction == 1 ? "redirect" : "unknown");
  json_object_put_string(object, "svm_mode", hop.svmMode == 0 ? "compatible" : hop.svmMode == 1 ? "native" : "unknown");
  return object;
}

json* SiCliUtil::ServicePathToJson(const SiServicePath& path) {
  json* object = json_object_create();
  json_object_put_string(object, "vur_path_id", path.ccpPathId.c_str());
  PutInt(object, "path_id", path.pathId);
  PutInt(object, "chain_id", path.chainId);
  PutInt(object, "is_selected", path.isSelected);
  PutInt(object, "is_updated", path.isUpdated);
  PutInt(object, "del_entry", path.deleteEntry);
  PutDirection(object, "fwd", path.forwardHopCount, path.forward);
  PutDirection(object, "rev", path.reverseHopCount, path.reverse);
  return object;
}

void SiCliUtil::GetOrderedServicePaths(unixctl_conn* conn, int argc, const char* argv[], void*) {
  CFGAGENT_LOG(LEVEL_INFO, "Getting All Service Paths");
  AppPtr app = App();
  if (!app) return Fail(conn, kNoApplication);
  if (argc != 2 && argc != 3) {
    CFGAGENT_LOG(LEVEL_ERROR, "CLI: Bad parameter number").tag("errorCode:LCP00703");
    return Fail(conn, "Query Service Path: incorrect argument numbers");
  }
  uint32_t chain = 0;
  if (!ReadChainId(conn, argv[1], "CLI: Bad chain id %1", chain)) return;
  uint32_t mode = 0;
  if (argc == 3) {
    const std::string option = argv[2];
    if (option == "all") {
      mode = 0;
    } else if (option == "active") {
      mode = 1;
    } else if (option == "maintenance-mode") {
      mode = 2;
    } else {
      CFGAGENT_LOG(LEVEL_ERROR, "CLI: Bad option").tag("errorCode:LCP00703");
      return Fail(conn, "Query Service Path: invalid option");
    }
  }
  std::list<SiServicePath> paths;
  if (!app->GetOrderedServicePaths(paths, chain, mode)) {
    CFGAGENT_LOG(LEVEL_ERROR, "CLI: chain ID %1 does not exist.", argv[1]).tag("errorCode:LCP00703");
    return Fail(conn, "Query Service Path fail");
  }
  json* array = json_array_create_empty();
  for (const SiServicePath& p : paths) json_array_add(array, ServicePathToJson(p));
  json* top = json_object_create();
  json_object_put(top, "si_ordered_service_paths", array);
  const std::string text = CliServer::JsonText(top);
  CFGAGENT_LOG(LEVEL_INFO, "%1: paths json %2", "GetOrderedServicePaths", text);
  CliServer::SendReply(conn, text);
}

void SiCliUtil::GetSelectedServicePath(unixctl_conn* conn, int, const char* argv[], void*) {
  CFGAGENT_LOG(LEVEL_INFO, "Getting Selected Service Path for a chain");
  AppPtr app = App();
  if (!app) return Fail(conn, kNoApplication);
  uint32_t chain = 0;
  if (!ReadChainId(conn, argv[1], "CLI: Bad chain ID %1", chain)) return;
  SiServicePath path;
  if (!app->GetSelectedServicePath(path, chain)) {
    CFGAGENT_LOG(LEVEL_ERROR, "CLI: chain ID %1 does not exist.", argv[1]).tag("errorCode:LCP00703");
    return Fail(conn, "Query Service Path fail");
  }
  json* top = json_object_create();
  json_object_put(top, "si_selected_service_path", ServicePathToJson(path));
  const std::string text = CliServer::JsonText(top);
  CFGAGENT_LOG(LEVEL_INFO, "%1: selected path json %2", "GetSelectedServicePath", text);
  CliServer::SendReply(conn, text);
}

}  // namespace CfgAgent
