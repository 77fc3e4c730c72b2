// Traceflow observations of the router: a traced packet is reported as
// received on its in-LIF, as sent on its egress LIF, and as dropped where
// routing ends it. The round identifier trails the packet; a packet not
// wholly mapped is read through the whole copy the traceflow module makes.
#include "gnr_pkt.h"
#include "hxk/clock.h"
#include "ozn_traceflow.h"

namespace {

constexpr uint32_t kTfRouter = 2;

// The packet's round identifier into round; false when it has none.
bool Round(hxk_Pkt* pkt, uint8_t round[16]) {
  hxk_Pkt* copy = nullptr;
  const uint8_t* id = nullptr;
  const HXK_ReturnStatus st = TF_PktGetMetadata(pkt, &copy, &id);
  if (st != HXK_OK && st != HXK_EALREADY) return false;
  std::memcpy(round, id, 16);
  if (copy != nullptr) hxk_PktRelease(copy);
  return true;
}

}  // namespace

bool GnrTraceflowActive() {
  if (traceflow_global_time == 0 || gnrMonotonicCounterFrequency == 0) return false;
  const auto ms = static_cast<unsigned __int128>(hxk_TimerMonotonicCounter()) * 1000 / gnrMonotonicCounterFrequency;
  return traceflow_global_time > ms;
}

HXK_ReturnStatus GnrReportTF(hxk_Pkt* pkt, const GnrLif* lif, uint32_t direction) {
  uint8_t round[16];
  if (!Round(pkt, round)) return HXK_FAILURE;
  TF_L2L3IOObsv o{};
  o.direction = direction;
  o.component = kTfRouter;
  o.segmentID = lif->lifId;
  o.unused = lif->inst->id;
  std::memcpy(o.componentUUID, lif->inst->name, std::min(sizeof o.componentUUID, sizeof lif->inst->name));
  std::memcpy(o.lifUUID, lif->name, std::min(sizeof o.lifUUID, sizeof lif->name));
  TF_SendL2L3IOObsv(round, &o);
  return HXK_OK;
}

HXK_ReturnStatus GnrReportTFLDrop(hxk_Pkt* pkt, const GnrLif* lif, uint32_t reason) {
  uint8_t round[16];
  if (!Round(pkt, round)) return HXK_FAILURE;
  TF_LogicalDropObsv o{};
  o.component = kTfRouter;
  o.reason = reason;
  std::memcpy(o.componentUUID, lif->inst->name, std::min(sizeof o.componentUUID, sizeof lif->inst->name));
  TF_SendLogicalDropObsv(round, &o);
  return HXK_OK;
}
