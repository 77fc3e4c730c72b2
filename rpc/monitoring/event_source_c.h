/* The event-monitoring C interface: a daemon creates one event source per
 * feature it watches, sets its callbacks, starts it and feeds it boolean
 * samples per entity. Operations return 0 done, 1 a required step failed,
 * 2 allocation failed, 3 event type id not configured, 4 wrong state, 5 no
 * configuration callback. */
#ifndef OZN_RPC_MONITORING_EVENT_SOURCE_C_H
#define OZN_RPC_MONITORING_EVENT_SOURCE_C_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SourceIdentity {
  const char* sourceId; /* empty: a random id is generated; null: refused */
  uint16_t featureId;
} SourceIdentity;

typedef struct EventTypeCfgSampleChg {
  uint16_t eventTypeId;
  bool isDisabled;
  int32_t threshold;
} EventTypeCfgSampleChg;

/* An entity, bytes in the order of its text form. */
typedef struct EventEntityUuid {
  uint8_t bytes[16];
} EventEntityUuid;

typedef int32_t (*EventSourceConfigCallback)(EventTypeCfgSampleChg* configs, int32_t count);
typedef void (*EventSourcePollCallback)(uint16_t* event_type_ids, int32_t count);

typedef struct EventSourceHandle EventSourceHandle;

EventSourceHandle* EventSource_Create(uint16_t feature_id);
EventSourceHandle* EventSource_CreateEx(const SourceIdentity* identity);
void EventSource_Destroy(EventSourceHandle* handle);
int32_t EventSource_Start(EventSourceHandle* handle);
int32_t EventSource_SetConfigCallback(EventSourceHandle* handle, EventSourceConfigCallback callback);
int32_t EventSource_SetPollCallback(EventSourceHandle* handle, EventSourcePollCallback callback,
                                    const uint16_t* event_type_ids, uint16_t count);
int32_t EventSource_SetEventInstanceSample(EventSourceHandle* handle, uint16_t event_type_id,
                                           EventEntityUuid entity, bool sample, const char* feature_context);
void EventSource_UpdateDeletedEntities(EventSourceHandle* handle, uint16_t event_type_id,
                                       const EventEntityUuid* entities, int32_t count);

#ifdef __cplusplus
}
#endif

#endif
