// Service path module: the character device "ozn-spf" with its port list,
// counters and the hand plumbing of a portset's service-path port.
#include <cstring>

#include "hxk/gns.h"
#include "hxk/portset_class.h"
#include "ozn_chardev_skeleton.h"
#include "spf_devrec.h"
#include "spf_int.h"

namespace ozn::spf {

namespace {

// Answers ioctls that list a portset's service-path ports, read counters, and connect or
// disconnect its service-path port. SPFCharDevIoctl copies the caller's header and input into a
// Request and allocates the reply buffer; Dispatch checks the lengths and calls one handler.
// Handlers acquire the portset, fill the reply buffer and release the portset before returning;
// the ioctl then copies the reply out and frees both buffers. gDevUp links activation to
// deactivation.
bool gDevUp;

struct Request {
  uint8_t* in;
  uint32_t inLen;
  uint8_t* out;
  uint32_t outLen;
  uint64_t outPtr;
  uint32_t replyLen;
};

struct ListWalk {
  uint8_t* out;
  uint32_t max;
  uint32_t written;
};

void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The named portset, acquired shared, and its instance; the portset stays
// acquired (*ps set) whenever the acquisition itself succeeded.
HXK_ReturnStatus AcquireByName(const char* name, hxk_Portset** ps, SPFInstance** inst) {
  *ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByName(name, 0, ps);
  if (st != HXK_OK) {
    *ps = nullptr;
    SPF_ERR("Could not acquire portset lock for portset %s : %s", name, St(st));
    return st;
  }
  // A failure here leaves the portset acquired, so callers must release it whenever *ps is set,
  // even on an error.
  if ((st = SPF_InstanceFindFromPortset(*ps, inst)) != HXK_OK) SPF_ERR("SPF is not enabled");
  return st;
}

// Writes one entry for each guest or service VM port and skips other ports. Entry i has its kind
// at byte 4 + 8i and its port at 8 + 8i, so entry 1 fills bytes 12 to 19.
HXK_ReturnStatus SPFDevGetPortListItrCBFn(hxk_Portset*, hxk_PortID port, void* data) {
  auto* w = static_cast<ListWalk*>(data);
  // Returns HXK_OK when the list is full, so surplus ports are left out without failing the walk.
  if (w->written >= w->max) return HXK_OK;
  SPFGVMPort* g = nullptr;
  SPFSVMPort* s = nullptr;
  uint32_t kind;
  if (SPF_GetGVMPort(port, &g) == HXK_OK) kind = SPF_PORT_KIND_GVM;
  else if (SPF_GetSVMPort(port, &s) == HXK_OK) kind = SPF_PORT_KIND_SVM;
  else return HXK_OK;
  Put32(w->out + 4 + 8 * w->written, kind);
  Put32(w->out + 8 + 8 * w->written, port);
  w->written++;
  return HXK_OK;
}

// Works in two calls: with an offered count of 0 the caller learns the number of ports, and with
// exactly that number it gets the entries. If ports came or went in between, the counts differ and
// the caller has to ask again.
HXK_ReturnStatus SPFDevGetPortList(Request& r) {
  // The reply buffer is also input here: its first four bytes carry the offered count. In the
  // count-only reply the bytes after them go back as the caller sent them.
  HXK_ReturnStatus st = hxk_CopyFromUser(r.out, r.outPtr, r.outLen);
  if (st != HXK_OK) {
    SPF_ERR("Failed to copy out ioctl dataOut from user : %s", St(st));
    return st;
  }
  NameRecord rec;
  ParseNameRecord(r.in, r.inLen, &rec);
  hxk_Portset* ps = nullptr;
  SPFInstance* inst = nullptr;
  uint32_t count = 0, offered = 0;
  std::memcpy(&offered, r.out, 4);
  if ((st = AcquireByName(rec.id, &ps, &inst)) != HXK_OK) {
    if (ps) hxk_PortsetRelease(ps);
    return st;
  }
  if ((st = SPF_CPGetPortNumber(ps, &count)) != HXK_OK) {
    SPF_ERR("Failed to get port count : %s", St(st));
  } else if (offered == 0) {
    Put32(r.out, count);
  } else if (offered != count) {
    SPF_ERR("Provided %u port entries while %u have to be reported", offered, count);
    st = HXK_BAD_PARAM;
  } else if (r.outLen < 8 * count + 4) {
    SPF_ERR("Not enough space provided to write port list: %u, needs %u", r.outLen, 8 * count + 4);
    st = HXK_BAD_PARAM;
  } else {
    Put32(r.out + 4, SPF_PORT_KIND_SPF);
    Put32(r.out + 8, inst->spfPort);
    // Starts at 1 because entry 0, the service-path port, is already written; count includes that
    // entry.
    ListWalk w{r.out, count, 1};
    if ((st = hxk_PortsetForAllPorts(ps, SPFDevGetPortListItrCBFn, &w)) != HXK_OK) {
      SPF_ERR("Error iterating over all ports of portset %s : %s", rec.id, St(st));
    } else {
      Put32(r.out, w.written);
      r.replyLen = 8 * count + 4;
    }
  }
  hxk_PortsetRelease(ps);
  return st;
}

// The input's first four bytes are the port id. No length is tested here, so the read and the
// copies into the reply rely on CheckCommand having run in Dispatch. The portset stays acquired
// while the counters are copied.
HXK_ReturnStatus PortStats(Request& r, bool guest) {
  uint32_t port = 0;
  std::memcpy(&port, r.in, 4);
  hxk_Portset* ps = nullptr;
  HXK_ReturnStatus st = hxk_PortsetAcquireByPortID(port, 0, &ps);
  if (st != HXK_OK) {
    if (guest) SPF_ERR("Failed to aquire portset lock with port[%x] : %s", port, St(st));
    else SPF_ERR("Failed to aquire portset with port[%x] : %s", port, St(st));
    return st;
  }
  SPFGVMPort* g = nullptr;
  SPFSVMPort* s = nullptr;
  if (guest) {
    if ((st = SPF_GetGVMPort(port, &g)) != HXK_OK) SPF_ERR("Could not get gvm port[%x] : %s", port, St(st));
    else std::memcpy(r.out, g->stats, sizeof g->stats);
  } else {
    if ((st = SPF_GetSVMPort(port, &s)) != HXK_OK) SPF_ERR("Could not get svm port[%x] : %s", port, St(st));
    else std::memcpy(r.out, s->stats, sizeof s->stats);
  }
  hxk_PortsetRelease(ps);
  return st;
}

HXK_ReturnStatus SPFDevGetSPFPortStats(Request& r) {
  NameRecord rec;
  ParseNameRecord(r.in, r.inLen, &rec);
  hxk_Portset* ps = nullptr;
  SPFInstance* inst = nullptr;
  HXK_ReturnStatus st = AcquireByName(rec.id, &ps, &inst);
  if (st == HXK_OK) std::memcpy(r.out, inst->stats, sizeof inst->stats);
  if (ps) hxk_PortsetRelease(ps);
  return st;
}

// Names and MAC text are checked before the portset is acquired, so bad input returns with nothing
// to release.
HXK_ReturnStatus SPFDevPlumbSpfPort(Request& r) {
  NameRecord rec;
  ParseNameRecord(r.in, r.inLen, &rec);
  SPF_LOG(0, "SPFDEV: Plumb SPF Port marrowId = %s, marrowPortId= %s, mac = %s", rec.id, rec.portId, rec.mac);
  hxk_Name zvPortId, connId;
  HXK_ReturnStatus st = hxk_NameInitialize(&zvPortId, rec.portId);
  if (st != HXK_OK) {
    SPF_ERR("Unable to initialize zvPortId: %s : %s", rec.portId, St(st));
    return st;
  }
  if ((st = hxk_NameInitialize(&connId, "0")) != HXK_OK) {
    SPF_ERR("Unable to initialize connID: %s : %s", "0", St(st));
    return st;
  }
  if (hxk_NetParseZVPortInfo(rec.id, rec.portId, "0") != HXK_OK) {
    SPF_ERR("marrowId/marrowPortId/cnId required for plumb");
    return HXK_BAD_PARAM;
  }
  uint8_t mac[6];
  // Fewer than six parsed fields leave no complete MAC, so text with only three pairs is refused.
  if (ParseMacFields(rec.mac, mac) < 6) {
    SPF_ERR("valid mac addr required for plumb");
    return HXK_BAD_PARAM;
  }
  hxk_Portset* ps = nullptr;
  // Passes 1 where the reading handlers pass 0 for a shared acquisition, since connecting a port
  // changes the portset.
  if ((st = hxk_PortsetAcquireByGNSID(rec.id, 1, &ps)) != HXK_OK) {
    SPF_ERR("Could not acquire portset lock for port %s : %s", rec.portId, St(st));
    return st;
  }
  SPFInstance* inst = nullptr;
  uint32_t port = 0;
  if ((st = SPF_InstanceFindFromPortset(ps, &inst)) != HXK_OK)
    SPF_ERR("Tried to configure SPF on port %#x where portset isn't configured", 0u);
  else if ((st = SPFPort_Connect(ps, inst, mac, &port)) != HXK_OK)
    SPF_ERR("Unable to connect spf port : %s", St(st));
  hxk_PortsetRelease(ps);
  return st;
}

HXK_ReturnStatus SPFDevUnPlumbSpfPort(Request& r) {
  NameRecord rec;
  ParseNameRecord(r.in, r.inLen, &rec);
  SPF_LOG(0, "SPFDEV: UnPlumb SPF Port marrowId = %s, marrowPortId= %s", rec.id, rec.portId);
  hxk_PortID port = 0;
  // An unknown port id is refused here, before any portset is held.
  HXK_ReturnStatus st = hxk_PortFindByGNSPortID(rec.id, rec.portId, &port);
  if (st != HXK_OK) {
    SPF_ERR("Unable to find port %s : %s", rec.portId, St(st));
    return st;
  }
  hxk_Portset* ps = nullptr;
  if ((st = hxk_PortsetAcquireByGNSID(rec.id, 1, &ps)) != HXK_OK) {
    SPF_ERR("Could not acquire portset lock for port %s : %s", rec.portId, St(st));
    return st;
  }
  SPFInstance* inst = nullptr;
  if ((st = SPF_InstanceFindFromPortset(ps, &inst)) != HXK_OK)
    SPF_ERR("Tried to configure SPF on port %#x where portset isn't configured", port);
  else if ((st = SPFPort_Disconnect(inst)) != HXK_OK)
    SPF_ERR("Unable to disconnect spf port : %s", St(st));
  hxk_PortsetRelease(ps);
  return st;
}

// CheckCommand runs before any handler because the handlers do not test their buffers. Only
// reasons 1 and 2 are logged; other refusals return silently.
HXK_ReturnStatus Dispatch(uint32_t cmd, Request& r) {
  int why = 0;
  HXK_ReturnStatus st = CheckCommand(cmd, r.inLen, r.outLen, r.in != nullptr, r.out != nullptr, &why);
  if (st == HXK_BAD_PARAM && why == 1)
    SPF_ERR("Wrong data length[%d/%d] for query command", static_cast<int>(r.inLen), static_cast<int>(r.outLen));
  if (st == HXK_BAD_PARAM && why == 2)
    SPF_ERR("Wrong dataIn length[%d] for query command", static_cast<int>(r.inLen));
  if (st != HXK_OK) return st;
  switch (cmd) {
    case SPF_CMD_PORT_LIST: return SPFDevGetPortList(r);
    case SPF_CMD_GVM_STATS: return PortStats(r, true);
    case SPF_CMD_SVM_STATS: return PortStats(r, false);
    case SPF_CMD_SPFPORT_STATS: return SPFDevGetSPFPortStats(r);
    case SPF_CMD_PLUMB: return SPFDevPlumbSpfPort(r);
    // Stands for SPF_CMD_UNPLUMB. A new command accepted by CheckCommand needs its own case, or it
    // would disconnect the port.
    default: return SPFDevUnPlumbSpfPort(r);
  }
}

HXK_ReturnStatus SPFCharDevIoctl(hxk_CharDevFile*, uint32_t cmd, uint64_t arg, int32_t* result) {
  *result = 0;
  SPF_DevHeader hdr;
  HXK_ReturnStatus st = hxk_CopyFromUser(&hdr, arg, sizeof hdr);
  if (st != HXK_OK) {
    SPF_ERR("Failed to copy out ioctl data from user : %s", St(st));
    return st;
  }
  SPF_LOG(5, "cmd:0x%x", cmd);
  // The reply length starts as the caller's outLen; of the handlers, only the port list changes
  // it, so the others send back the whole buffer.
  Request r{nullptr, hdr.inLen, nullptr, hdr.outLen, hdr.outPtr, hdr.outLen};
  if (r.inLen) {
    if (hdr.inPtr == 0) return HXK_BAD_PARAM;
    // Done before the allocation, so a caller giving 500 gets a 194-byte buffer; changing hdr too
    // makes the reply header report the length used.
    if (r.inLen > SPF_DEV_NAME_REC_LEN) r.inLen = hdr.inLen = SPF_DEV_NAME_REC_LEN;
    if ((r.in = static_cast<uint8_t*>(Alloc(r.inLen))) == nullptr) {
      SPF_ERR("Fail to allocate %d bytes memory", static_cast<int>(r.inLen));
      return HXK_NO_MEMORY;
    }
    if ((st = hxk_CopyFromUser(r.in, hdr.inPtr, r.inLen)) != HXK_OK) {
      SPF_ERR("Failed to copy out ioctl dataIn from user. : %s", St(st));
      // No return here, because r.in must still be freed; the status makes the steps below skip
      // themselves.
      st = HXK_INVALID_ADDRESS;
    }
  }
  if (st == HXK_OK && r.outLen) {
    if (hdr.outPtr == 0) st = HXK_BAD_PARAM;
    else if ((r.out = static_cast<uint8_t*>(Alloc(r.outLen))) == nullptr) {
      SPF_ERR("Fail to allocate %d bytes memory", static_cast<int>(r.outLen));
      st = HXK_NO_MEMORY;
    }
  }
  if (st == HXK_OK) st = Dispatch(cmd, r);
  if (st == HXK_OK) {
    // The data goes out before the header, and after a failed command neither is written.
    if (r.out && r.replyLen > 0) st = hxk_CopyToUser(hdr.outPtr, r.out, r.replyLen);
    hdr.outLen = r.replyLen;
    if (st == HXK_OK) st = hxk_CopyToUser(arg, &hdr, sizeof hdr);
  }
  // Either pointer can still be null here, as when its length was 0.
  Free(r.in);
  Free(r.out);
  return st;
}

}  // namespace

HXK_ReturnStatus SPF_CharDevActivate() {
  HXK_ReturnStatus st = CharDevSkeleton_Init(gModuleID, SPF_DEV_NAME, SPFCharDevIoctl);
  if (st != HXK_OK) {
    SPF_ERR("Failed to register character device[%s] : %s", SPF_DEV_NAME, St(st));
    return st;
  }
  // Set only after a successful registration, so deactivating after a failed activation, or twice,
  // does not clean up a device that is not there.
  gDevUp = true;
  return HXK_OK;
}

void SPF_CharDevDeactivate() {
  if (gDevUp) CharDevSkeleton_Cleanup();
  gDevUp = false;
}

}  // namespace ozn::spf
