// The frame every load-balancer store handler follows: the texts of its
// lines and the parse of the row's value.
#pragma once

#include <string>

#include "agents/config/lb/lb_cache.h"
#include "agents/config/runtime/logger.h"

namespace CfgAgent::lbframe {

struct Texts {
  const char* get;            // trace
  const char* parseError;     // error, errorCode:LCP01802
  const char* content;        // debug, the message's text
  const char* receivedUpdate; // debug
  const char* receivedDelete; // debug
  const char* isNew;          // debug
  const char* save;           // info, the key
  const char* found;          // info, the key
  const char* erase;          // info, the key
};

// Parses the row's value; false, with the error line, when it does not.
template <class Msg>
bool Parse(const Texts& texts, const std::string& value, Msg& msg) {
  CFGAGENT_LOG(LEVEL_TRACE, "%1", texts.get);
  if (!msg.ParseFromString(value)) {
    CFGAGENT_LOG(LEVEL_ERROR, "%1", texts.parseError).tag("errorCode:LCP01802");
    return false;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, texts.content, msg.ShortDebugString());
  return true;
}

inline bool IsUpdate(uint32_t operation) { return operation == 1; }

// The rest of the frame for a parsed message: an update row calls
// onNew(key) for an object not cached and onFound(key, record) for one that
// is; any other row calls onDelete(key, record) for a cached object.
template <class Record, class Msg, class OnNew, class OnFound, class OnDelete>
void Apply(const Texts& texts, RecordMap<Record>& map, const Msg& msg, uint32_t operation, OnNew onNew,
           OnFound onFound, OnDelete onDelete) {
  const UuidKey key = KeyOf(msg.id());
  Record* record = Find(map, key);
  if (IsUpdate(operation)) {
    CFGAGENT_LOG(LEVEL_DEBUG, "%1", texts.receivedUpdate);
    if (!record) {
      CFGAGENT_LOG(LEVEL_DEBUG, "%1", texts.isNew);
      onNew(key);
    } else {
      CFGAGENT_LOG(LEVEL_INFO, texts.found, key.ToString());
      onFound(key, *record);
    }
    return;
  }
  CFGAGENT_LOG(LEVEL_DEBUG, "%1", texts.receivedDelete);
  if (record) onDelete(key, *record);
}

}  // namespace CfgAgent::lbframe
