// The cache's hooks on a port's IOChains, and the enhanced datapath's
// notifications.
#include <cstdio>

#include "fc_int.h"

namespace ozn::fc {
namespace {

FC_FastpathOps fastpathOps;
bool fcOpsRegistered = false;
std::atomic<hxk_uint64> numFcOpsInvoked{0};

void RemoveCB(hxk_IOChainHandle self, hxk_PortID port, void*) {
  FC_PortData* pd = FC_GetPortData(port);
  if (pd == nullptr) return;
  if (self == pd->outputHook) {
    pd->outputHook = nullptr;
    FC_LOG(3, "Setting FC_FastpathOutputIOCHdl to INVALID on port 0x%x\n", port);
  } else if (self == pd->inputHook) {
    pd->inputHook = nullptr;
    FC_LOG(3, "Setting FC_LookupInputIOCHdl to INVALID on port 0x%x\n", port);
  }
}

HXK_ReturnStatus Insert(hxk_uint32 port, bool input, hxk_uint32 type, hxk_IOChainHandle* out) {
  char rank[64];
  std::snprintf(rank, sizeof rank, "%s.%u", input ? "FC_INPUT" : type == 2 ? "FC_LEAF_OUTPUT" : "FC_UPLINK_OUTPUT",
                OZN_BUILD_NUMBER);
  hxk_IOChainInsertProps p{};
  p.moduleID = fcModID;
  p.portID = port;
  p.name = input ? "fc-lookup-input" : "fc-fastpath-output";
  p.chain = input ? HXK_IOCHAIN_INPUT : HXK_IOCHAIN_OUTPUT;
  p.rank = rank;
  p.fn = input ? FC_LookupInput : FC_FastPathOutput;
  p.preRemove = RemoveCB;
  const char* what = input ? "FC_LookupInputIOCHdl" : "FC_FastpathOutputIOCHdl";
  HXK_ReturnStatus st = hxk_IOChainInsert(&p, out);
  if (st != HXK_OK) {
    FC_ERR(st, "Failed to insert IOChain link %s on port :0x%x  : %s\n", what, port, hxk_StatusToString(st));
    return st;
  }
  FC_LOG(3, "Inserted IOChain Link %s on port 0x%x (%p)\n", what, port, static_cast<void*>(*out));
  return HXK_OK;
}

// Runs op under the in-flight count, never under the lock.
template <typename Fn>
void Invoke(Fn fn) {
  hxk_SpinlockLock(fcPortSetLock);
  if (!fcOpsRegistered) {
    hxk_SpinlockUnlock(fcPortSetLock);
    return;
  }
  FC_FastpathOps ops = fastpathOps;
  numFcOpsInvoked.fetch_add(1);
  hxk_SpinlockUnlock(fcPortSetLock);
  fn(ops);
  numFcOpsInvoked.fetch_sub(1);
}

}  // namespace

HXK_ReturnStatus FC_IOChainsInsert(hxk_uint32 port, hxk_uint32 direction) {
  FC_PortData* pd = FC_GetPortData(port);
  if (pd == nullptr) {
    FC_ERR(HXK_NOT_FOUND, "Invalid portData :%d\n", port);
    return HXK_OK;
  }
  hxk_uint32 type = 0;
  hxk_PortGetClientType(port, &type);
  pd->direction = direction;
  hxk_uint32 effective = direction;
  if (pd->limitSet && (effective & FC_PORT_ENABLE_DIR_INGRESS)) {
    effective &= ~static_cast<hxk_uint32>(FC_PORT_ENABLE_DIR_INGRESS);
    FC_LOG(2, "Explicitly disable ingress FC on port %#x as SIBREL limit is set\n", port);
  }
  HXK_ReturnStatus st;
  if ((effective & FC_PORT_ENABLE_DIR_INGRESS) && pd->inputHook == nullptr &&
      (st = Insert(port, true, type, &pd->inputHook)) != HXK_OK)
    return st;
  if ((effective & FC_PORT_ENABLE_DIR_EGRESS) && pd->outputHook == nullptr &&
      (st = Insert(port, false, type, &pd->outputHook)) != HXK_OK)
    return st;
  hxk_RCUCookie c = RCUEnter();
  FC_InvalEntity* e = nullptr;
  if (FC_PortInvalEntityGet(port, &e) == HXK_OK) e->dir = static_cast<hxk_uint8>(effective);
  RCUExit(c);
  return HXK_OK;
}

HXK_ReturnStatus FC_IOChainsRemove(hxk_uint32 port) {
  FC_PortData* pd = FC_GetPortData(port);
  if (pd == nullptr) {
    FC_ERR(HXK_NOT_FOUND, "Invalid portData :%d\n", port);
    return HXK_OK;
  }
  struct {
    hxk_IOChainHandle* h;
    const char* name;
  } hooks[] = {{&pd->inputHook, "FC_LookupInputIOCHdl"}, {&pd->outputHook, "FC_FastpathOutputIOCHdl"}};
  for (auto& k : hooks) {
    if (*k.h == nullptr) continue;
    hxk_IOChainHandle h = *k.h;
    FC_LOG(4, "Not Removing IOChain %s on port 0x%x, (%p)\n", k.name, port, static_cast<void*>(h));
    HXK_ReturnStatus st = hxk_IOChainRemove(h);
    if (st != HXK_OK) {
      FC_ERR(st, "Failed to remove vswitch IOChain link %s on port: %s\n", k.name, hxk_StatusToString(st));
      return st;
    }
    *k.h = nullptr;
    FC_LOG(3, "Removed IOChain Link %s on port %d (%p)\n", k.name, port, static_cast<void*>(h));
  }
  pd->direction = 0;
  return HXK_OK;
}

void FC_FastpathNotify(hxk_uint32 kind, hxk_uint64 id) {
  Invoke([&](const FC_FastpathOps& ops) {
    if (ops.invalidate) ops.invalidate(kind, id);
  });
}

void FC_FastpathGnrNotify(hxk_uint32 id, bool added) {
  Invoke([&](const FC_FastpathOps& ops) {
    if (ops.gnrNotify) ops.gnrNotify(id, added ? HXK_TRUE : HXK_FALSE);
  });
}

}  // namespace ozn::fc

using namespace ozn::fc;

extern "C" {

HXK_ReturnStatus FC_RegisterFastpathOps(const FC_FastpathOps* ops, FC_FastpathOps** handle) {
  if (ops == nullptr || ops->invalidate == nullptr || handle == nullptr) return HXK_BAD_PARAM;
  hxk_SpinlockLock(fcPortSetLock);
  if (fcOpsRegistered || numFcOpsInvoked.load() != 0) {
    hxk_SpinlockUnlock(fcPortSetLock);
    FC_ERR(HXK_EALREADY, "Ops already registered, registered:%d, invoked: %ld\n", fcOpsRegistered ? 1 : 0,
           static_cast<long>(numFcOpsInvoked.load()));
    return HXK_EALREADY;
  }
  fastpathOps = *ops;
  fcOpsRegistered = true;
  *handle = &fastpathOps;
  hxk_SpinlockUnlock(fcPortSetLock);
  FC_LOG(2, "Registered Fastpath Ops\n");
  return HXK_OK;
}

HXK_ReturnStatus FC_UnregisterFastpathOps(FC_FastpathOps** handle) {
  if (handle == nullptr || *handle != &fastpathOps) {
    FC_ERR(HXK_BAD_PARAM, "unregister ops failed \n\n");
    return HXK_BAD_PARAM;
  }
  hxk_SpinlockLock(fcPortSetLock);
  if (!fcOpsRegistered) {
    hxk_SpinlockUnlock(fcPortSetLock);
    FC_ERR(HXK_EALREADY, "Ops already unregistered\n\n");
    *handle = nullptr;
    return HXK_EALREADY;
  }
  fcOpsRegistered = false;
  hxk_SpinlockUnlock(fcPortSetLock);
  while (numFcOpsInvoked.load() != 0) hxk_WorldSleep(100);
  FC_LOG(2, "Unregistered Fastpath Ops\n");
  *handle = nullptr;
  return HXK_OK;
}

}  // extern "C"
