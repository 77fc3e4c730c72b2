// Store updates of the IPFIX configuration's objects, whatever their bytes:
// the update record, its operation and its new and old objects, staged and
// applied at a barrier, then a poll's VIFs matched against what resulted.
#include <cstddef>
#include <cstdint>

#include "ipfix_config/config_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* manager = new ozn::exporter::fw::CLumoIpfixConfigManager();
  talvor::ozn::velkdb::MonitorUpdateMsg update;
  if (!update.ParseFromArray(data, int(size))) return 0;
  manager->monitorCallback(update);
  manager->monitorBarrierCallback();
  manager->UpdateFilters({"vif-a", "vif-b"});
  manager->ExportAll();
  return 0;
}
