// The firewall's own device commands: firewall command messages (15), raw
// engine commands (19), thresholds (28, 29),
// the memory report (37), the agents of a module loaded without them (41)
// and the log channels of a dual-loaded module (45).
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "hxk/chardev.h"
#include "lumo_device.h"
#include "lumo_log.h"
#include "lumo_logchannel.h"
#include "lumo_mem.h"
#include "lumo_msg.h"
#include "lumo_pf/pf_kern.h"
#include "lumo_pf/pf_ioctl.h"
#include "lumo_pf/pfvar.h"
#include "lumo_thresh.h"
#include "pktfil/lumo_pktfil.h"

namespace lumo {

namespace {

// A module-heap copy of a command buffer, freed on every path.
struct Buffer {
  uint8_t* p = nullptr;
  explicit Buffer(uint32_t n) : p(n ? static_cast<uint8_t*>(LUMOAlloc(n)) : nullptr) {}
  ~Buffer() { LUMOFree(p); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
};

// ---- 15: firewall command messages --------------------------------------------

HXK_ReturnStatus IoctlFWCtrl(uint32_t, LumoIoctlRecord* rec, void*, int32_t*) {
  if (rec->length != sizeof(LumoFWRequest)) {
    hxk_LogLevel(gLumo.log, 4, "FW ioctl data size is wrong: %ud\n", rec->length);
    return HXK_FAILURE;
  }
  Buffer req(sizeof(LumoFWRequest));
  if (!req.p) {
    hxk_LogLevel(gLumo.log, 4, "FW ioctl out of memory\n");
    return HXK_NO_MEMORY;
  }
  HXK_ReturnStatus st = hxk_CopyFromUser(req.p, rec->data, sizeof(LumoFWRequest));
  if (st != HXK_OK) return st;
  auto* r = reinterpret_cast<LumoFWRequest*>(req.p);
  uint8_t kind = r->port.Kind();
  if (kind != 0 && kind != 1 && kind != 2 && kind != 7 && kind != 8) {
    hxk_LogLevel(gLumo.log, 4, "FW ioctl has invalid type: %d\n", int(kind));
    return HXK_FAILURE;
  }
  if (r->msg_length < kLumoMsgMin) {
    hxk_LogLevel(gLumo.log, 4, "FW ioctl message size is too small: %d\n", int(r->msg_length));
    return HXK_FAILURE;
  }
  Buffer msg(r->msg_length);
  if (!msg.p) {
    hxk_LogLevel(gLumo.log, 4, "Cannot alloc buffer for fw ioctl: %d\n", int(r->msg_length));
    return HXK_NO_MEMORY;
  }
  if ((st = hxk_CopyFromUser(msg.p, r->msg_addr, r->msg_length)) != HXK_OK) return st;
  if ((st = LUMOFWValidateMessage(msg.p, r->msg_length)) != HXK_OK) return st;
  int64_t started = pf_time_second();
  uint32_t sent = 0;
  for (LumoMsgCursor c(msg.p); sent < c.Count(); ++sent, c.Next()) {
    if ((st = LUMOFWImpl(r->port, c.Command())) != HXK_OK) break;
  }
  HXK_ReturnStatus copied = hxk_CopyToUser(r->msg_addr, msg.p, r->msg_length);
  hxk_LogLevel(LUMOLogThrottled, 6, "sent %d commands to datapath in %d seconds\n", int(sent),
               int(pf_time_second() - started));
  return st != HXK_OK ? st : copied;
}

// ---- 19: raw engine commands ------------------------------------------------------

using PFRequest = LumoEngineRequest;

// A filter looks at its packets only while its main list holds rules, so
// rules committed here must say so as the firewall messages' commit does.
void MarkConfigured(LumoPktfilFilter* filter, pfi_kif* kif) {
  pfioc_rule pr{};
  if (pfioctl_buf(kif, DIOCGETRULES, &pr, sizeof pr, 0) == 0) LUMOPktfilSetRuleConfigured(filter, pr.nr != 0);
}

constexpr uint32_t kStackRecord = sizeof(pfioc_rule);

HXK_ReturnStatus IoctlPF(uint32_t, LumoIoctlRecord* rec, void*, int32_t*) {
  if (rec->length != sizeof(PFRequest)) {
    hxk_LogLevel(gLumo.log, 4, "ioctl size mismatch.  datalen: %d, but expected %lu\n", int(rec->length),
                 (unsigned long)sizeof(PFRequest));
    return HXK_FAILURE;
  }
  PFRequest req;
  HXK_ReturnStatus st = hxk_CopyFromUser(&req, rec->data, sizeof req);
  if (st != HXK_OK) return st;
  // The engine reads the whole record: a shorter buffer would be read past.
  if (req.length < pf_cmd_record_size(req.cmd)) {
    hxk_LogLevel(gLumo.log, 4, "ioctl size mismatch.  datalen: %d, but expected %lu\n", int(req.length),
                 (unsigned long)pf_cmd_record_size(req.cmd));
    return HXK_FAILURE;
  }
  uint32_t size = req.length ? req.length : 8;
  // Both halves come in one block, whose length must not wrap.
  if (size > UINT32_MAX / 2) return HXK_NO_MEMORY;
  // The second half keeps the record as it came: one the engine leaves as
  // it was is not copied back, each copy being a trip to the caller.  Rule
  // records, by far the most sent, stay off the heap, whose bookkeeping
  // costs a loader more than the copies do.
  alignas(alignof(std::max_align_t)) uint8_t onStack[2 * kStackRecord];
  Buffer onHeap(size > kStackRecord ? 2 * size : 0);
  uint8_t* record = size > kStackRecord ? onHeap.p : onStack;
  if (!record) return HXK_NO_MEMORY;
  uint8_t* came = record + size;
  uint64_t at = rec->data + sizeof req;
  if (req.length && (st = hxk_CopyFromUser(record, at, req.length)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to copy the ioctl data, len=%u : %s\n", req.length, hxk_StatusToString(st));
    return st;
  }
  memcpy(came, record, req.length);
  req.name[sizeof req.name - 1] = 0;
  LumoPktfilFilter* filter = LUMOPktfilFindFilterByName(req.name);
  if (!filter && strcmp(req.name, "global") != 0) {
    hxk_LogLevel(gLumo.log, 4, "Failed to find filter %s\n", req.name);
    return HXK_NOT_FOUND;
  }
  pfi_kif* kif = filter ? PFKif(static_cast<pf_filter_glue*>(filter->engine)) : pfi_all;
  // The arrays a record announces must lie within what came.
  int err = kif ? pfioctl_buf(kif, req.cmd, record, req.length, 2) : ENODEV;
  if (filter && err == 0 && req.cmd == DIOCXCOMMIT) MarkConfigured(filter, kif);
  if (filter) LUMOPktfilReleaseFilter(filter);
  bool changed = req.length && memcmp(record, came, req.length) != 0;
  if (err == 0 && changed && (st = hxk_CopyToUser(at, record, req.length)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to copy the data to the user : %s\n", hxk_StatusToString(st));
    return st;
  }
  return HXK_ReturnStatus(err);
}

// ---- 28, 29: thresholds --------------------------------------------------------------

// 0 u8 flags (bit 0 CPU threshold only, bit 1 third threshold only) |
// 1 the threshold record.
struct __attribute__((packed)) ThresholdRequest {
  uint8_t flags;
  LumoThresholds t;
};
static_assert(sizeof(ThresholdRequest) == 8);

HXK_ReturnStatus IoctlThresholdCtrl(uint32_t cmd, LumoIoctlRecord* rec, void*, int32_t*) {
  if (rec->length != sizeof(ThresholdRequest)) {
    hxk_LogLevel(gLumo.log, 4, "Threshold data size is wrong: %ud\n", rec->length);
    return HXK_FAILURE;
  }
  ThresholdRequest req;
  HXK_ReturnStatus st = hxk_CopyFromUser(&req, rec->data, sizeof req);
  if (st != HXK_OK) return st;
  LumoThresholds cur{};
  if ((st = LUMOThresholdGet(&cur)) != HXK_OK) {
    hxk_LogLevel(gLumo.log, 5, "Failed to read current thresholds : %s\n", hxk_StatusToString(st));
    return st;
  }
  if (cmd == LUMO_IOCTL_THRESHOLD_SET) {
    if (req.flags & 1) {
      cur.cpu = req.t.cpu;
    } else if (req.flags & 2) {
      cur.third = req.t.third;
    } else {
      cur.cpu = req.t.cpu;
      cur.mem = req.t.mem;
      cur.third = req.t.third;
    }
    if ((st = LUMOThresholdSet(&cur)) != HXK_OK) {
      hxk_LogLevel(gLumo.log, 4, "Failed to set threshold config : %s\n", hxk_StatusToString(st));
      return st;
    }
  } else {
    req.t = cur;
  }
  return hxk_CopyToUser(rec->data, &req, sizeof req);
}

// ---- 37: memory report ------------------------------------------------------------------

HXK_ReturnStatus IoctlMeminfo(uint32_t, LumoIoctlRecord* rec, void*, int32_t*) {
  if (rec->length != sizeof(lumo_mem_report)) {
    hxk_LogLevel(gLumo.log, 4, "error in datalen (%u)\n", rec->length);
    return HXK_FAILURE;
  }
  Buffer buf(sizeof(lumo_mem_report));
  if (!buf.p) return HXK_NO_MEMORY;
  HXK_ReturnStatus st = hxk_CopyFromUser(buf.p, rec->data, sizeof(lumo_mem_report));
  if (st != HXK_OK) {
    hxk_LogLevel(gLumo.log, 4, "Failed to copy the ioctl data of %u bytes: %s\n", rec->length,
                 hxk_StatusToString(st));
    return st;
  }
  auto* report = reinterpret_cast<lumo_mem_report*>(buf.p);
  if (report->version != 1) {
    hxk_LogLevel(gLumo.log, 4, "Incompatible meminfo request\n");
    return HXK_OK;
  }
  LUMOGetHeapInfo(report, report->heaps, report->heap[0].zone_count);
  if ((st = hxk_CopyToUser(rec->data, buf.p, sizeof(lumo_mem_report))) != HXK_OK) return st;
  rec->status = 0;
  return HXK_OK;
}

// ---- 41: the agents of a module loaded without them ------------------------------

HXK_ReturnStatus IoctlRegisterAgent(uint32_t, LumoIoctlRecord*, void*, int32_t*) {
  hxk_LogLevel(gLumo.log, 4, "RMR: Got registerAgent IOCTL\n");
  // An agent already there is refused by its own creation; neither is an
  // error of the command.
  HXK_ReturnStatus st = LUMOPktfilAgentCreate(kLumoAgentFirewall);
  if (st != HXK_OK)
    hxk_LogLevel(gLumo.log, 4, "Failed to create a fastpath agent talvor-sfw : error(%s)\n", hxk_StatusToString(st));
  if ((st = LUMOPktfilAgentCreate(kLumoAgentServiceInsertion)) != HXK_OK)
    hxk_LogLevel(gLumo.log, 4, "Failed to create a fastpath agent talvor-si : error(%s)\n", hxk_StatusToString(st));
  return HXK_OK;
}

// ---- 45: log channels of a dual-loaded module ------------------------------------------

HXK_ReturnStatus DualLoadLoggerInit() {
  hxk_LogLevel(gLumo.log, 4, "creating logchannels for new module with ioctl\n");
  HXK_ReturnStatus st = LumoLogChannelsCreate(false);
  hxk_LogSetCurrentLogLevel(gLumo.log, 5);
  hxk_LogLevel(gLumo.log, 4, "lumo Initializing Log Mgmt Channel from Ioctl  %s\n", hxk_StatusToString(st));
  return st;
}

HXK_ReturnStatus IoctlInitLogging(uint32_t, LumoIoctlRecord* rec, void*, int32_t*) {
  if (rec->length != 0) {
    hxk_LogLevel(gLumo.log, 4, "Filter ioctl data size is wrong: %ud\n", rec->length);
    return HXK_FAILURE;
  }
  HXK_ReturnStatus st = DualLoadLoggerInit();
  if (st != HXK_OK) hxk_LogLevel(gLumo.log, 4, "Failed to Start FW Layer: %s\n", hxk_StatusToString(st));
  return st;
}

}  // namespace

HXK_ReturnStatus LUMOFWIoctlImplInit() {
  // The flow-exclusion, live-migration and round-trip commands
  // register with the layers they work on.
  LUMOIoctlRegister(LUMO_IOCTL_FW_MESSAGE, IoctlFWCtrl, nullptr);
  LUMOIoctlRegister(LUMO_IOCTL_PF, IoctlPF, nullptr);
  LUMOIoctlRegister(LUMO_IOCTL_THRESHOLD_SET, IoctlThresholdCtrl, nullptr);
  LUMOIoctlRegister(LUMO_IOCTL_THRESHOLD_GET, IoctlThresholdCtrl, nullptr);
  LUMOIoctlRegister(LUMO_IOCTL_MEMINFO, IoctlMeminfo, nullptr);
  LUMOIoctlRegister(LUMO_IOCTL_REGISTER_AGENT, IoctlRegisterAgent, nullptr);
  LUMOIoctlRegister(LUMO_IOCTL_INIT_LOGGING, IoctlInitLogging, nullptr);
  return LUMOFilterIoctlImplInit();
}

}  // namespace lumo
