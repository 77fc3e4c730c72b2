// A live-upgrade client for tests: saves "<name>:<port>" per port and logs
// what it restores.  `behaviour`: 0 normal, 1 saves nothing, 2 writes more
// than it was given, 3 fails its restore; on `onlyPort` alone when given.
// Built once per build number: a dual-load registration is answered only by
// the build it is addressed to.
#include <cstdio>
#include <cstring>
#include <thread>

#include "hxk/hxk.h"
#include "rtm_client.h"

#ifndef OZN_BUILD_NUMBER
#define OZN_BUILD_NUMBER 0
#endif

HXK_MODULE_INFO("Version 1.0", "release", "test", "", "");
HXK_PARAM(clientName, charp, "tclient", "client name");
HXK_PARAM(behaviour, int, 0, "save and restore behaviour");
HXK_PARAM(restoreDelayUs, int, 0, "time each restore takes");
HXK_PARAM(answers, int, 1, "registrations answered per event");
HXK_PARAM(distinct, bool, 0, "answers after the first use the names <name>1, <name>2, ...");
HXK_PARAM(onlyPort, int, 0, "port the behaviour applies to (0: all)");
HXK_PARAM(perPort, int, 0, "dual-load: per-port state moves port by port");
HXK_PARAM(failStep, charp, "", "dual-load callback that fails: predual, gsave, grestore, pssave, psrestore");

namespace {

hxk_ModuleID gId;

// With onlyPort 7, port 7 gets the configured behaviour and port 8 gets 0; with onlyPort 0 each
// port gets it.
int Behaviour(uint32_t port) { return onlyPort == 0 || port == static_cast<uint32_t>(onlyPort) ? behaviour : 0; }
bool Fails(const char* step) { return std::strcmp(failStep, step) == 0; }
hxk_NetEventHandle gSub;
void* gHandles[32];
// Shared by the global and portset saves, so the bytes a save hands out last only until the next
// one.
char gBlob[64];

void Say(const char* what, const char* detail = "") {
  hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "client %s build %d %s%s", clientName, OZN_BUILD_NUMBER, what, detail);
}

// Formatting into a null buffer only counts: client "a" and port 12 give "a:12", length 4, without
// the terminator.
HXK_ReturnStatus Size(void*, uint32_t port, uint32_t* len, uint64_t*) {
  *len = static_cast<uint32_t>(std::snprintf(nullptr, 0, "%s:%u", clientName, port));
  return HXK_OK;
}

// Behaviour 1 reports 0 bytes and leaves the buffer untouched. Behaviour 2 copies no more than len
// bytes and only reports len + 1, so the overrun exists in the count alone.
HXK_ReturnStatus SaveState(void*, uint32_t port, void* buf, uint32_t len, uint32_t* written, uint64_t*) {
  if (Behaviour(port) == 1) {
    *written = 0;
    return HXK_OK;
  }
  char text[64];
  int n = std::snprintf(text, sizeof text, "%s:%u", clientName, port);
  std::memcpy(buf, text, len);
  *written = Behaviour(port) == 2 ? len + 1 : static_cast<uint32_t>(n);
  return HXK_OK;
}

HXK_ReturnStatus RestoreState(void*, uint32_t port, const void* buf, uint32_t len, void*) {
  // Fails before the delay and the log line, so a failed restore leaves no "restored" entry.
  if (Behaviour(port) == 3) return HXK_FAILURE;
  // Real time on purpose: it widens the window in which restores overlap.
  if (restoreDelayUs) std::this_thread::sleep_for(std::chrono::microseconds(restoreDelayUs));
  // The saved state has no terminator, so len bounds what is printed. The last number is 1 only if
  // the callback runs under the module ID recorded at load.
  hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "client %s port %u restored [%.*s] as module %u", clientName, port,
                 static_cast<int>(len), static_cast<const char*>(buf), hxk_ModuleCurrentID() == gId ? 1 : 0);
  return HXK_OK;
}

HXK_ReturnStatus Complete(void*, uint64_t, uint64_t, uint64_t*) {
  hxk_LogNoLevel(HXK_LOG_URGENCY_INFO, "client %s collection complete", clientName);
  return HXK_OK;
}

HXK_ReturnStatus PreDual(void*) {
  Say("pre-dual-load");
  return Fails("predual") ? HXK_FAILURE : HXK_OK;
}

// Global and portset blobs are "<name>@<build>[:<portset>]", owned here.
HXK_ReturnStatus BlobSave(const char* ps, void** buf, uint32_t* len) {
  *len = static_cast<uint32_t>(std::snprintf(gBlob, sizeof gBlob, "%s@%d%s%s", clientName, OZN_BUILD_NUMBER,
                                             ps ? ":" : "", ps ? ps : ""));
  // Tests the raw parameter, not Behaviour(): these blobs belong to no port, so onlyPort does not
  // limit them.
  if (behaviour == 1) *len = 0;
  *buf = gBlob;
  return HXK_OK;
}

HXK_ReturnStatus GlobalSave(void*, void** buf, uint32_t* len, uint64_t*) {
  return Fails("gsave") ? static_cast<HXK_ReturnStatus>(HXK_FAILURE) : BlobSave(nullptr, buf, len);
}
HXK_ReturnStatus GlobalRestore(void*, const void* buf, uint32_t len) {
  char t[80];
  std::snprintf(t, sizeof t, "[%.*s]", static_cast<int>(len), static_cast<const char*>(buf));
  // Logged before the failure is decided, so a failing global restore still shows what it
  // received; PsRestore does the same.
  Say("global restored ", t);
  return Fails("grestore") ? HXK_FAILURE : HXK_OK;
}
HXK_ReturnStatus GlobalComplete(void*, uint32_t status, uint64_t*) {
  Say(status == 1 ? "global complete 1" : "global complete 2");
  return HXK_OK;
}
HXK_ReturnStatus PsSave(void*, const char* ps, void** buf, uint32_t* len, uint64_t*) {
  return Fails("pssave") ? static_cast<HXK_ReturnStatus>(HXK_FAILURE) : BlobSave(ps, buf, len);
}
HXK_ReturnStatus PsRestore(void*, const char*, const void* buf, uint32_t len) {
  char t[80];
  std::snprintf(t, sizeof t, "[%.*s]", static_cast<int>(len), static_cast<const char*>(buf));
  Say("portset restored ", t);
  return Fails("psrestore") ? HXK_FAILURE : HXK_OK;
}
HXK_ReturnStatus PsComplete(void*, const char*, uint32_t status, uint64_t*) {
  Say(status == 1 ? "portset complete 1" : "portset complete 2");
  return HXK_OK;
}

// Value initialisation leaves the dual-load callbacks null and the flags 0 unless dual is set;
// perPort travels in the flags.
RTM_ClientOps MakeOps(bool dual) {
  RTM_ClientOps ops{};
  ops.stateSize = Size;
  ops.save = SaveState;
  ops.restore = RestoreState;
  ops.collectionComplete = Complete;
  if (dual) {
    ops.preDualLoad = PreDual;
    ops.globalSave = GlobalSave;
    ops.globalRestore = GlobalRestore;
    ops.globalComplete = GlobalComplete;
    ops.portsetSave = PsSave;
    ops.portsetRestore = PsRestore;
    ops.portsetComplete = PsComplete;
    ops.flags = static_cast<uint32_t>(perPort);
  }
  return ops;
}
// Has static lifetime because its address is passed to the registry. The answers of one event
// share it, and an unregister event rewrites it too.
RTM_ClientOps gOps;

void OnEvent(hxk_Portset*, void* data, void*) {
  auto* ev = static_cast<RTMEventOps*>(data);
  // Only dual-load registrations are filtered by build: build 1001 ignores one addressed to
  // another build, but plain registrations and unregister events get through.
  if (ev->op == RTM_OP_REGISTER && ev->version == RTM_VERSION_DUALLOAD &&
      ev->build != static_cast<uint32_t>(OZN_BUILD_NUMBER))
    return;
  gOps = MakeOps(ev->version == RTM_VERSION_DUALLOAD);
  // The bound of 32 matches gHandles, whatever answers says.
  for (int i = 0; i < answers && i < 32; ++i) {
    if (ev->op == RTM_OP_REGISTER) {
      char name[40];
      // With clientName a, answers 3 and distinct set, the names are a, a1 and a2; without
      // distinct all three are a, which makes repeated names. The "%s" format ignores the extra
      // argument.
      std::snprintf(name, sizeof name, i && distinct ? "%s%d" : "%s", clientName, i);
      // The event's fn field holds a register or an unregister function depending on op, hence the
      // two casts.
      reinterpret_cast<RTM_RegisterFn>(ev->fn)(gId, name, &gOps, &gHandles[i]);
    } else if (gHandles[i]) {
      reinterpret_cast<RTM_UnregisterFn>(ev->fn)(gHandles[i]);
      // Cleared so that a repeated unregister event skips this slot.
      gHandles[i] = nullptr;
    }
  }
}

}  // namespace

HXK_EXPORT int init_module(void) {
  // Set before subscribing, since OnEvent passes it on with each registration.
  gId = hxk_ModuleCurrentID();
  return hxk_NetEventPortsetEventSubscribe(nullptr, RTM_CLIENT_EVENT, OnEvent, nullptr, &gSub) == HXK_OK ? 0 : -1;
}

// Drops only the event subscription; registrations are given up in OnEvent, on an unregister
// event.
HXK_EXPORT void cleanup_module(void) { hxk_NetEventPortsetEventUnsubscribe(gSub); }
