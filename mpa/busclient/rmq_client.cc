/*
 * Gives applications a C interface over one shared library object. The event loop call creates the
 * object and runs it, the stop call detaches it and ends it, and the calls in between borrow a
 * reference for their own duration. The client-opening variants all end in
 * rmqClient_InitNETClient_Custom(), which first waits for the ready flag. Two separate mutexes
 * guard the library pointer and that flag.
 */
#include "mpa/busclient/rmq_client.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "mpa/busclient/library.h"
#include "mpa/busclient/mpa_log.h"

namespace {

const char* const kPrefix = "RMQCLIENTLIB: ";

// The loop's thread keeps its own reference, so a stop from another thread
// never frees the library while the loop still runs on it.
std::mutex libPointerMutex;
std::shared_ptr<OznMpa::MpaLib> theLib;

std::mutex readyMutex;
std::condition_variable readyCondition;
// Guarded by readyMutex; SignalBCLibReady() sets it.
bool bcLibReady = false;

// Copies the pointer under the mutex and lets the caller work without it. A stop at the same
// moment can empty theLib, but cannot destroy the object while the copy exists.
std::shared_ptr<OznMpa::MpaLib> CurrentLib() {
  std::lock_guard<std::mutex> lock(libPointerMutex);
  return theLib;
}

void LogNoLoop() {
  MPA_LOG(OZN_ERROR).tag("errorCode:MPA128").put("%sNo running NETEventLoop\n", kPrefix);
}

}  // namespace

int rmqClient_NETEventLoop() {
  std::shared_ptr<OznMpa::MpaLib> lib;
  {
    // The test and the creation share one lock, so two threads starting together cannot both
    // create a library.
    std::lock_guard<std::mutex> lock(libPointerMutex);
    if (theLib) {
      MPA_LOG(OZN_ERROR).tag("errorCode:MPA128").put("%sExisting NETEventLoop already running\n", kPrefix);
      return 0;
    }
    MPA_LOG(OZN_DEBUG).put("Initializing NET event loop");
    theLib = std::make_shared<OznMpa::MpaLib>(true);
    lib = theLib;
  }
  // Runs with the mutex released. Held here, it would block each send, close and stop for as long
  // as the loop runs.
  lib->StartLib();
  MPA_LOG(OZN_ERROR).tag("errorCode:MPA128").put("%sNETEventLoop unexpected break\n", kPrefix);
  return 0;
}

void rmqClient_StopNETEventLoop() {
  std::shared_ptr<OznMpa::MpaLib> lib;
  {
    std::lock_guard<std::mutex> lock(libPointerMutex);
    // Taking the pointer out under the lock means that of two concurrent stops only one gets the
    // library; the other finds null and logs. New calls from here on see no loop.
    lib.swap(theLib);
  }
  if (!lib) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA128").put("%sNo NETEventLoop running", kPrefix);
    return;
  }
  lib->StopLib(false);
  // Drops this thread's reference. The library is destroyed by whoever lets go last, which may be
  // the loop's thread or a call still in progress.
  lib.reset();
  MPA_LOG(OZN_DEBUG).put("%sNETEventLoop stopped", kPrefix);
}

int rmqClient_InitNETClient(const char* unused, const char* appType, int clientType,
                            rmqClientCallback callback) {
  return rmqClient_InitNETClientWithHeaders(unused, appType, clientType, nullptr, callback);
}

int rmqClient_InitNETClientWithHeaders(const char* unused, const char* appType, int clientType,
                                       const OznMpa::bson* headers, rmqClientCallback callback) {
  return rmqClient_InitNETClient_Custom(unused, appType, clientType, headers, callback, nullptr);
}

int rmqClient_InitNETClientWithDest(const char* unused, const char* appType, int clientType,
                                    rmqClientCallback callback, const char* destIp, uint16_t port) {
  const netClientInitSettings_t settings{port, destIp};
  return rmqClient_InitNETClient_Custom(unused, appType, clientType, nullptr, callback, &settings);
}

int rmqClient_InitNETClient_Custom(const char*, const char* appType, int clientType,
                                   const OznMpa::bson* headers, rmqClientCallback callback,
                                   const netClientInitSettings_t* settings) {
  // Checked before the wait, so bad arguments fail at once instead of after up to a second.
  if (appType == nullptr || callback == nullptr) {
    MPA_LOG(OZN_ERROR).tag("errorCode:MPA2").put("Registration Init, Invalid Arguments\n");
    return OznMpa::MPAERR_RMQCLIENTLIB_INVALID_ARGUMENT;
  }
  // Gives a loop thread that is still starting time to come up. If there is no library afterwards,
  // the call ends with the no-loop code.
  WaitForBCLibReady(1);
  std::shared_ptr<OznMpa::MpaLib> lib = CurrentLib();
  if (!lib) return OznMpa::MPAERR_RMQCLIENTLIB_NO_EVENT_LOOP;
  return lib->InitClient(appType, clientType, headers, callback, settings);
}

void rmqClient_CloseClient(int cookieId) {
  std::shared_ptr<OznMpa::MpaLib> lib = CurrentLib();
  if (!lib) {
    LogNoLoop();
    return;
  }
  lib->CloseClient(cookieId, false);
}

int rmqClient_SendToTOLVEN(rmqClientMessage* message) { return rmqClient_SendToMp(message, nullptr); }

int rmqClient_SendToMp(rmqClientMessage* message, char* messageId) {
  std::shared_ptr<OznMpa::MpaLib> lib = CurrentLib();
  if (!lib) {
    LogNoLoop();
    return OznMpa::MPAERR_RMQCLIENTLIB_NO_EVENT_LOOP;
  }
  return lib->SendToOZN(message, messageId);
}

// Takes arguments of any number and reads none of them.
int rmqClient_SendToHost(...) {
  MPA_LOG(OZN_ERROR).tag("errorCode:MPA2").put("%sSendToHost not supported; no-op\n", kPrefix);
  return OznMpa::MPAERR_RMQCLIENTLIB_NOT_SUPPORTED;
}

OznMpa::MpaLib* GetLib() {
  std::shared_ptr<OznMpa::MpaLib> lib = CurrentLib();
  if (!lib) LogNoLoop();
  return lib.get();
}

bool SignalBCLibReady() {
  // The flag changes under the mutex so that a waiter cannot miss it between testing it and going
  // to sleep.
  std::lock_guard<std::mutex> lock(readyMutex);
  bcLibReady = true;
  readyCondition.notify_one();
  return true;
}

bool WaitForBCLibReady(unsigned seconds) {
  std::unique_lock<std::mutex> lock(readyMutex);
  if (bcLibReady) return true;
  // The condition is tested again after each wakeup and once more at the timeout, so a spurious
  // wakeup does not count as ready.
  return readyCondition.wait_for(lock, std::chrono::seconds(seconds), [] { return bcLibReady; });
}
