// Service-VM NIC status reports to the agent, on the service-insertion
// channel of the control-plane world.
#include "lumo_cpworld.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_port.h"
#include "lumo_si_internal.h"
#include "ozn_wire_order.h"

namespace lumo {

// Service-VM NIC status (52 bytes):
//   0 type u16 BE (3 active, 2 failed) | 2 length u16 BE (52) | 4 VIF id (48)
struct __attribute__((packed)) LumoSiSvmStatusMsg {
  OZN_Be16 type;
  OZN_Be16 length;
  char vif[kLumoVifIdSize];
};
static_assert(sizeof(LumoSiSvmStatusMsg) == 52);

HXK_ReturnStatus LumoSiReportSvmStatus(const char* vif, uint32_t up) {
  hxk_LogLevel(gLumo.logDatapathThr, 6, "Pelix ReverseChannel: Reporting LUMOSI SVM nic status\n");
  LumoCpTask* task = LumoCpTaskAlloc(LUMO_CP_TASK_SI, sizeof(LumoSiSvmStatusMsg));
  if (!task) return HXK_NO_MEMORY;
  auto* m = reinterpret_cast<LumoSiSvmStatusMsg*>(task->message);
  m->type.Set(up ? 3 : 2);
  m->length.Set(sizeof *m);
  hxk_Strlcpy(m->vif, vif, sizeof m->vif);
  HXK_ReturnStatus st = LumoCpWorldPostTask(task);
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 5, "Pelix ReverseChannel: Sending to LCP for vifID =: %s failed\n", vif);
    return st;
  }
  hxk_LogLevel(gLumo.logDatapathThr, 6, "Pelix ReverseChannel: SVM NIC %s report message: Succeeded posting message\n",
               vif);
  return HXK_OK;
}

}  // namespace lumo
