// What applications call: one thread runs the event loop (and receives every
// message on it), other threads open clients, send records and close
// clients. Failures are negative codes with one log line; nothing throws.
#pragma once

#include <cstdint>

#include "mpa/busclient/bus_message.h"
#include "mpa/busclient/legacy_bson.h"

namespace OznMpa {
class MpaLib;
}

extern "C" {

// Returns 0 once the loop has ended (or at once when one runs already).
int rmqClient_NETEventLoop();
// Closes every client without close records and ends the loop.
void rmqClient_StopNETEventLoop();
// The first argument is the caller's own text and is not used. Each waits up
// to a second for the event loop; the cookie id or a negative code.
int rmqClient_InitNETClient(const char* unused, const char* appType, int clientType,
                            rmqClientCallback callback);
int rmqClient_InitNETClientWithHeaders(const char* unused, const char* appType, int clientType,
                                       const OznMpa::bson* headers, rmqClientCallback callback);
int rmqClient_InitNETClientWithDest(const char* unused, const char* appType, int clientType,
                                    rmqClientCallback callback, const char* destIp, uint16_t port);
void rmqClient_CloseClient(int cookieId);
int rmqClient_SendToTOLVEN(rmqClientMessage* message);
// messageId: null, or at least 64 bytes for "<session>:<seq>".
int rmqClient_SendToMp(rmqClientMessage* message, char* messageId);
int rmqClient_SendToHost(...);

}  // extern "C"

int rmqClient_InitNETClient_Custom(const char* unused, const char* appType, int clientType,
                                   const OznMpa::bson* headers, rmqClientCallback callback,
                                   const netClientInitSettings_t* settings);
// The running library, or null.
OznMpa::MpaLib* GetLib();
bool SignalBCLibReady();
// True when the loop is (or within `seconds` became) ready for clients.
bool WaitForBCLibReady(unsigned seconds);
