/*
 * Lets C callers drive a RawUPMService through an opaque pointer. Each registration wraps the C
 * callback in a UPM_Monitor, shared by the registry, under the instance's address, and by the
 * observer given to the service. Batches are decoded from the caller's buffers and passed to the
 * service; the resulting updates come back through UPM_Monitor::CB, which copies them into C
 * records, calls the callback and frees them again. Callers create an instance, register before
 * the first batch, feed batches and then destroy it.
 */
#include "upm/upm.h"
#include "upm/upm_alloc.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "talvor/ozn/velkdb/velkdb.pb.h"
#include "talvor/ozn/velkdb/velkdb_schema_common.pb.h"
#include "upm/library_log_level.h"
#include "upm/upm_service.h"

namespace {

using ozn::upm::ProfileUpdate;

// The observer behind one C registration.
class UPM_Monitor {
 public:
  explicit UPM_Monitor(UPM_Callback callback) : callback_(callback) {}
  void CB(const std::vector<ProfileUpdate>& updates, bool full_sync);

 private:
  UPM_Callback callback_;
};

// Guards only the map below and is released before any call into the service.
std::mutex registry_mutex;
std::unordered_map<void*, std::vector<std::shared_ptr<UPM_Monitor>>>& Registry() {
  // Allocated once and never deleted, so calls made while static objects are being destroyed at
  // exit still find it.
  static auto* registry = new std::unordered_map<void*, std::vector<std::shared_ptr<UPM_Monitor>>>;
  return *registry;
}

UPM_Buffer* EncodeProfiles(const std::vector<ozn::upm::ProfileMsg>& profiles) {
  if (profiles.empty()) return nullptr;
  auto* buffers = static_cast<UPM_Buffer*>(UPM_Malloc(sizeof(UPM_Buffer) * profiles.size()));
  if (!buffers) return nullptr;
  for (size_t i = 0; i < profiles.size(); ++i) {
    // ByteSizeLong() also caches the sizes that SerializeWithCachedSizesToArray() relies on, so it
    // must come first, with no change to the message in between. A message that encodes to nothing
    // gets null data and length 0.
    size_t size = profiles[i].ByteSizeLong();
    auto* data = static_cast<uint8_t*>(UPM_Malloc(size));
    if (data) profiles[i].SerializeWithCachedSizesToArray(data);
    buffers[i].data = data;
    buffers[i].len = data ? static_cast<uint32_t>(size) : 0;
  }
  return buffers;
}

void FreeProfiles(UPM_Buffer* buffers, uint32_t count) {
  if (!buffers) return;
  for (uint32_t i = 0; i < count; ++i) UPM_Free(const_cast<uint8_t*>(buffers[i].data));
  UPM_Free(buffers);
}

// Builds the records, calls the callback and frees them before returning. With no updates, records
// stays null and the callback sees (0, NULL, full_sync), which is how an observer learns of a
// synchronisation that brought it nothing.
void UPM_Monitor::CB(const std::vector<ProfileUpdate>& updates, bool full_sync) {
  OZN_UPM_LOG(ozn::OZN_DEBUG).put("UPM_Monitor: Receive %lu profile updates (%s)",
                                  static_cast<unsigned long>(updates.size()), full_sync ? "full sync" : "delta update");
  const size_t n = updates.size();
  UPM_ProfileUpdate** records = nullptr;
  if (n > 0) {
    records = static_cast<UPM_ProfileUpdate**>(UPM_Malloc(sizeof(UPM_ProfileUpdate*) * n));
    if (!records) return;
    for (size_t i = 0; i < n; ++i) {
      const ProfileUpdate& update = updates[i];
      auto* record = static_cast<UPM_ProfileUpdate*>(UPM_Malloc(sizeof(UPM_ProfileUpdate)));
      records[i] = record;
      if (!record) continue;
      // The clean-up below depends on this: a field that is not filled in, such as the id of an
      // unknown entity type, stays null and UPM_Free skips it.
      std::memset(record, 0, sizeof(*record));
      record->entity_type = update.entity_type;
      if (update.entity_type == ozn::upm::ENTITY_LSP || update.entity_type == ozn::upm::ENTITY_TN ||
          update.entity_type == ozn::upm::ENTITY_LRP) {
        talvor::ozn::velkdb::UuidMsg uuid;
        uuid.ParseFromString(update.id);
        size_t size = uuid.ByteSizeLong();
        auto* id = static_cast<uint8_t*>(UPM_Malloc(size));
        if (id) uuid.SerializeWithCachedSizesToArray(id);
        record->id = id;
        record->id_len = id ? static_cast<uint32_t>(size) : 0;
      } else if (update.entity_type == ozn::upm::ENTITY_VM) {
        // One byte more than the text, for the terminating zero that c_str() guarantees: "vm-7"
        // takes 5 bytes while id_len says 4.
        auto* id = static_cast<uint8_t*>(UPM_Malloc(update.id.size() + 1));
        if (id) std::memcpy(id, update.id.c_str(), update.id.size() + 1);
        record->id = id;
        record->id_len = id ? static_cast<uint32_t>(update.id.size()) : 0;
      } else {
        OZN_UPM_LOG(ozn::OZN_ERROR).tag(ozn::upm::kErrorTag).put("UPM_Monitor: unknown entity type");
      }
      OZN_UPM_LOG(ozn::OZN_DEBUG).put("old profile num %u", static_cast<unsigned>(update.old_profiles.size()));
      record->old_profile_num = static_cast<uint32_t>(update.old_profiles.size());
      record->old_profiles = EncodeProfiles(update.old_profiles);
      record->new_profile_num = static_cast<uint32_t>(update.new_profiles.size());
      record->new_profiles = EncodeProfiles(update.new_profiles);
    }
  }
  // The callback gets the very records that the loop below frees, pointers and counts included, so
  // it must leave them unchanged.
  callback_(static_cast<uint32_t>(n), records, full_sync);
  for (size_t i = 0; i < n; ++i) {
    UPM_ProfileUpdate* record = records[i];
    if (!record) continue;
    UPM_Free(const_cast<uint8_t*>(record->id));
    FreeProfiles(record->old_profiles, record->old_profile_num);
    FreeProfiles(record->new_profiles, record->new_profile_num);
    UPM_Free(record);
  }
  UPM_Free(records);
}

}  // namespace

// Null does not by itself mean failure: a size of 0 also gives null, without a log line.
void* UPM_Malloc(uint64_t size) {
  if (size == 0) return nullptr;
  void* memory = std::malloc(size);
  if (!memory) {
    OZN_UPM_LOG(ozn::OZN_ERROR).tag(ozn::upm::kErrorTag).put("no memory left");
    return nullptr;
  }
  OZN_UPM_LOG(ozn::OZN_TRACE).put("UPM_Malloc size %zu addr %p", static_cast<size_t>(size), memory);
  return memory;
}

void UPM_Free(void* pointer) {
  if (!pointer) return;
  OZN_UPM_LOG(ozn::OZN_TRACE).put("UPM_Free addr %p", pointer);
  std::free(pointer);
}

extern "C" {

void* UPM_CreateRawUPMService(void) {
  ozn::upm::RawUPMService* instance = new (std::nothrow) ozn::upm::RawUPMService();
  if (!instance) {
    OZN_UPM_LOG(ozn::OZN_FATAL).tag(ozn::upm::kErrorTag).put("failed to create upm instance");
  }
  return instance;
}

// The result says only that an instance was given. The service turns down an empty type list, or a
// registration after the first batch, with no more than a log line.
bool UPM_AddProfileMonitor(void* instance, uint32_t entity_type, int count, const uint32_t* profile_types,
                           UPM_Callback callback) {
  if (!instance) {
    OZN_UPM_LOG(ozn::OZN_FATAL).tag(ozn::upm::kErrorTag).put("AddProfileMonitor: upm_instance is NULL");
    return false;
  }
  auto monitor = std::make_shared<UPM_Monitor>(callback);
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    Registry()[instance].push_back(monitor);
  }
  std::vector<ozn::upm::ProfileType> types;
  for (int i = 0; i < count; ++i) {
    OZN_UPM_LOG(ozn::OZN_DEBUG).put("UPM_AddProfileMonitor: add profile type %u", profile_types[i]);
    types.push_back(static_cast<ozn::upm::ProfileType>(profile_types[i]));
  }
  static_cast<ozn::upm::RawUPMService*>(instance)->AddProfileMonitor(
      [monitor](const std::vector<ProfileUpdate>& updates, bool full_sync) { monitor->CB(updates, full_sync); },
      static_cast<ozn::upm::EntityType>(entity_type), types);
  return true;
}

void UPM_OnVelkdbMsgUpdate(void* instance, int count, const UPM_Buffer* updates, bool full_sync) {
  if (!instance) {
    OZN_UPM_LOG(ozn::OZN_ERROR).tag(ozn::upm::kErrorTag).put("OnVelkdbMsgUpdate: upm_instance is NULL");
    return;
  }
  // A negative count gives an empty batch, and with count 0 `updates` is not read and may be null.
  // An empty batch still goes to the service, so that an empty full synchronisation is announced.
  std::vector<talvor::ozn::velkdb::MonitorUpdateMsg> batch(count > 0 ? count : 0);
  for (int i = 0; i < count; ++i) {
    // A buffer that does not parse is used as far as it was read.
    batch[i].ParsePartialFromArray(updates[i].data, static_cast<int>(updates[i].len));
    OZN_UPM_LOG(ozn::OZN_DEBUG).put("UPM_OnVelkdbMsgUpdate: receive update %s", batch[i].ShortDebugString().c_str());
  }
  static_cast<ozn::upm::RawUPMService*>(instance)->OnVelkdbMsgUpdate(batch, full_sync);
}

void UPM_DestroyRawUPMService(void* instance) {
  {
    std::lock_guard<std::mutex> lock(registry_mutex);
    // An instance without registrations has no entry here; that is logged and the instance is
    // still deleted. The inner scope releases the lock before the service is destroyed.
    if (Registry().erase(instance) == 0) {
      OZN_UPM_LOG(ozn::OZN_WARNING).put("unregistering an unknown upm instance");
    }
  }
  delete static_cast<ozn::upm::RawUPMService*>(instance);
  OZN_UPM_LOG(ozn::OZN_INFO).put("UPM instance destroyed");
}

}  // extern "C"
