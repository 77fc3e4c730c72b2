// Container packet hooks: frames a VM sends with a container's VLAN leave
// the VM port untagged and enter the switch on the container port; frames
// the switch sends to a container port get its VLAN back (and, on an
// enhanced-datapath switch, go to that datapath's slow path of the VM port).
#include <atomic>
#include <cstdio>

#include "kcp_cont.h"

namespace ozn::kcp {
namespace {

typedef HXK_ReturnStatus (*QuillanSlowpathFn)(hxk_uint32 vmPort, hxk_PktList* list);
std::atomic<QuillanSlowpathFn> QuillanKCPSlowpathOutput{nullptr};

constexpr hxk_uint16 kCorvaneVlan = 4094;

struct __attribute__((packed)) KCPQuillanSwitchPassthruRecord {
  char name[128];
  hxk_uint32 valueLen;
  hxk_uint8 pad[4];
  hxk_uint64 value;
};
static_assert(sizeof(KCPQuillanSwitchPassthruRecord) == 144, "passthrough record");

void Flush(hxk_IOChainHandle self, hxk_uint32 vmPort, hxk_uint32 containerPort, hxk_uint16 vlan, hxk_PktList* run) {
  if (hxk_PktListIsEmpty(run)) return;
  KCP_LOG(10, "Pormux Input 0x%x:0x%x:%d", vmPort, containerPort, vlan);
  hxk_IOChainStatInc(self, HXK_IOCHAIN_STAT_DROPPED, hxk_PktListGetCount(run));
  hxk_PortInput(containerPort, run);
  hxk_PktListInit(run);
}

bool Untagged(hxk_uint16 vlan) { return vlan == 0 || vlan == HXK_VLAN_NONE; }

}  // namespace

HXK_ReturnStatus KCPContainer_Input(hxk_IOChainHandle self, hxk_PortID vmPort, hxk_PktList* list, void*) {
  hxk_PktList run;
  hxk_PktListInit(&run);
  hxk_uint16 runVlan = 0;
  hxk_uint32 runPort = 0;
  hxk_PktListIter it;
  hxk_PktListIterStart(list, &it);
  while (!hxk_PktListIterIsAtEnd(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    hxk_uint16 vlan = hxk_PktVlanIDGet(pkt);
    hxk_uint32 src = hxk_PktSrcPortIDGet(pkt);
    if (Untagged(vlan)) {
      KCP_LOG(10, "Pormux Input Ignore port %d, vlan %d -> %d", static_cast<int>(src), 0, 0);
      hxk_PktListIterMove(&it);
      continue;
    }
    if (vlan != runVlan) {
      Flush(self, vmPort, runPort, runVlan, &run);
      hxk_uint32 containerPort = 0;
      hxk_RCUCookie c = 0;
      hxk_RCUDomainEnter(OZN_RCUGetDomainHandle(), &c);
      bool found = KCP_ContainerHashFindPortLocked(src, vlan, &containerPort);
      hxk_RCUDomainExit(OZN_RCUGetDomainHandle(), c);
      if (!found) {
        KCP_LOG(10, "Unknown vlan tag %d on port %d", vlan, static_cast<int>(src));
        hxk_PktListIterMove(&it);
        continue;
      }
      runPort = containerPort;
    }
    if (vlan == kCorvaneVlan) {
      FC_FastpathActionDoNotCache(pkt, "KCP corvane channel");
    } else {
      FC_KCPActionData data{runPort, 0};
      FC_AddFastPathAction(pkt, FC_ACTION_KCP_INPUT, &data, sizeof data, nullptr);
    }
    hxk_PktVlanIDClear(pkt);
    hxk_PktSrcPortIDSet(pkt, runPort);
    hxk_PktCompletionPortIDSet(pkt, vmPort);
    hxk_Pkt* taken = nullptr;
    hxk_PktListIterRemovePkt(&it, &taken);
    hxk_PktListAppendPkt(&run, taken);
    runVlan = vlan;
  }
  Flush(self, vmPort, runPort, runVlan, &run);
  return HXK_OK;
}

HXK_ReturnStatus KCPContainer_Output(hxk_IOChainHandle, hxk_PortID port, hxk_PktList* list, void* priv) {
  hxk_RCUCookie c = 0;
  hxk_RCUDomainEnter(OZN_RCUGetDomainHandle(), &c);
  auto* e = static_cast<KCPContainerEntry*>(priv);
  hxk_uint16 vlan = e->vlanId;
  hxk_uint32 vmPort = e->vmPortId;
  hxk_RCUDomainExit(OZN_RCUGetDomainHandle(), c);
  hxk_uint32 count = hxk_PktListGetCount(list);
  hxk_PktListIter it;
  for (hxk_PktListIterStart(list, &it); !hxk_PktListIterIsAtEnd(&it); hxk_PktListIterMove(&it)) {
    hxk_Pkt* pkt = hxk_PktListIterGetPkt(&it);
    hxk_PktVlanIDSet(pkt, vlan);
    // Each frame of a list may be a flow of its own: each records it.
    if (vlan == kCorvaneVlan) {
      FC_FastpathActionDoNotCache(pkt, "KCP corvane channel");
    } else {
      FC_KCPActionData data{0, vlan};
      FC_AddFastPathAction(pkt, FC_ACTION_KCP_OUTPUT, &data, sizeof data, nullptr);
    }
  }
  hxk_Portset* ps = nullptr;
  if (hxk_PortsetFindByPortID(vmPort, &ps) == HXK_OK && hxk_QuillanIsEnabled(ps)) {
    QuillanSlowpathFn fn = QuillanKCPSlowpathOutput.load();
    HXK_ReturnStatus st = fn ? fn(vmPort, list) : HXK_ReturnStatus(HXK_NOT_READY);
    if (st != HXK_OK) {
      KCP_ERR(st, "Failed to send pktList to QUILLAN slowpath output on port 0x%x from child port 0x%x : %s", vmPort,
              port, hxk_StatusToString(st));
      return st;
    }
    KCP_LOG(10, "PktList successfully sent from 0x%x:%d:0x%x - %d ptks", port, vlan, vmPort, static_cast<int>(count));
    return HXK_OK;
  }
  KCP_LOG(10, "Pormux Output 0x%x:0x%x:%d - %d ptks", vmPort, port, vlan, static_cast<int>(count));
  return HXK_OK;
}

HXK_ReturnStatus KCP_QuillanGetSlowpathIOChainFn(hxk_Portset* ps) {
  KCPQuillanSwitchPassthruRecord r{};
  std::snprintf(r.name, sizeof r.name, "%s", "ozn.quillan.sw.kcp.slowpath.output");
  r.valueLen = 8;
  HXK_ReturnStatus st = hxk_QuillanSwitchCommandLocked(ps, 0x1fff, &r, sizeof r, nullptr, nullptr);
  if (st != HXK_OK) {
    KCP_ERR(st, "Failed to get QUILLAN slowpath function pointer for portset %p : %s", static_cast<void*>(ps),
            hxk_StatusToString(st));
    return st;
  }
  QuillanKCPSlowpathOutput.store(reinterpret_cast<QuillanSlowpathFn>(r.value));
  KCP_LOG(10, "Successfully got QUILLAN slowpath function pointer for portset %p", static_cast<void*>(ps));
  return HXK_OK;
}

bool KCP_QuillanSlowpathKnown() { return QuillanKCPSlowpathOutput.load() != nullptr; }

}  // namespace ozn::kcp
