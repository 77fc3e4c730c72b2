#include "exporter/verticals/tnode/tunnel_reporter.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "exporter/aggsvc/base/agg_log.h"
#include "exporter/verticals/tnode/tnode_errors.h"
#include "gnl2mgmt/gnl2_mgmt.h"

namespace ozn::exporter {

using namespace tnode;

GnrhxkList* TunnelReporter::GetTunnelsBFDInfo(const char* switchName) {
  GnrhxkList* table = nullptr;
  if (GNL2HXK_GetBFDTable(switchName, &table) != 0) {
    AGG_LOG(OZN_ERROR).tag(kErrService).put("[Heatmap][%s] Failed to get bfd info: %s", "GetTunnelsBFDInfo",
                                            strerror(errno));
  }
  return table;
}

void TunnelReporter::ReleaseTunnelsBFDInfo(GnrhxkList* table) { GNL2HXK_ReleaseBFDTable(table); }

void TunnelReporter::GetHxknic(const char* switchName, uint32_t localIp, char (&name)[kHxknicNameLen]) {
  name[0] = '\0';
  Gnl2Hxknic* hxknic = nullptr;
  if (GNL2HXK_GetHxknic(switchName, nullptr, 0, localIp, &hxknic) != 0 || hxknic == nullptr) {
    AGG_LOG(OZN_ERROR).tag(kErrService).put("[Heatmap][%s] Failed to get hxknic: %s", "GetHxknic", strerror(errno));
    return;
  }
  std::snprintf(name, sizeof name, "%.*s", int(kHxknicNameLen - 1), hxknic->name);
  AGG_LOG(OZN_DEBUG).put("[Heatmap][%s] Got hxknic name %s", "GetHxknic", name);
  GNL2HXK_ReleaseHxknic(hxknic);
}

BfdSessionRecord BfdSessionAt(const GnrhxkList& table, int32_t index) {
  BfdSessionRecord record;
  std::memcpy(&record, static_cast<const uint8_t*>(table.entries) + size_t(index) * sizeof record, sizeof record);
  return record;
}

}  // namespace ozn::exporter
