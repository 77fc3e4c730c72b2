/* C interface of the profile library, for callers that read the
 * configuration store themselves: create an instance, register callbacks
 * for an entity type and profile types, then pass each store transaction's
 * monitor updates (serialized MonitorUpdateMsg) and say which batch is a
 * full synchronisation. Callbacks run inside UPM_OnVelkdbMsgUpdate; what
 * they receive belongs to the library and is freed when they return. */
#ifndef OZN_UPM_UPM_H_
#define OZN_UPM_UPM_H_

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One serialized protobuf message. */
typedef struct UPM_Buffer {
  const uint8_t* data;
  uint32_t len;
} UPM_Buffer;

/* One entity's change of effective profiles. The id is the encoded UuidMsg
 * of the entity (entity types 1, 2 and 4) or the VM id text followed by a
 * zero byte that id_len does not count (type 3). Profiles are encoded
 * ProfileMsg without applied_to; an array is null when its count is 0. */
typedef struct UPM_ProfileUpdate {
  uint32_t entity_type;
  const uint8_t* id;
  uint32_t id_len;
  uint32_t old_profile_num;
  UPM_Buffer* old_profiles;
  uint32_t new_profile_num;
  UPM_Buffer* new_profiles;
} UPM_ProfileUpdate;

typedef void (*UPM_Callback)(uint32_t count, UPM_ProfileUpdate** records, bool full_sync);

void* UPM_CreateRawUPMService(void);
bool UPM_AddProfileMonitor(void* instance, uint32_t entity_type, int count, const uint32_t* profile_types,
                           UPM_Callback callback);
void UPM_OnVelkdbMsgUpdate(void* instance, int count, const UPM_Buffer* updates, bool full_sync);
void UPM_DestroyRawUPMService(void* instance);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* OZN_UPM_UPM_H_ */
