#include "store/server/updates_builder.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "store/server/log.h"
#include "store/server/patch.h"
#include "store/server/schema.h"

namespace ozn::velkdb {

namespace {

constexpr uint32_t kBlocks = 1024;
// Records a build steps over before it seeks instead.
constexpr int kStepsBeforeSeek = 16;

VDbSet Intersect(const VDbSet& a, const VDbSet& b) {
  VDbSet out;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::inserter(out, out.end()));
  return out;
}

void Subtract(VDbSet& a, const VDbSet& b) {
  for (VDbId v : b) a.erase(v);
}

struct DbRecord {
  enum State { UNSET = 0, NEW = 1, STORED = 2, CHANGED = 3 };
  State state = UNSET;
  std::string key;
  std::string value;
  VDbSet stored;
  VDbSet added;
  VDbSet removed;

  bool ContainsVDb(VDbId v) const {
    switch (state) {
      case NEW: return added.count(v) != 0;
      case STORED: return stored.count(v) != 0;
      case CHANGED:
        if (removed.count(v)) return false;
        return added.count(v) != 0 || stored.count(v) != 0;
      case UNSET: return true;
    }
    return false;
  }

  void AddVDbs(const VDbSet& s) {
    if (state == NEW) {
      added.insert(s.begin(), s.end());
    } else if (state == STORED) {
      added.insert(s.begin(), s.end());
      if (!added.empty()) state = CHANGED;
    } else if (state == CHANGED) {
      for (VDbId v : s) {
        removed.erase(v);
        added.insert(v);
      }
      if (added.empty() && removed.empty()) state = STORED;
    }
  }

  void RemoveVDbs(const VDbSet& s) {
    if (state == NEW) {
      Subtract(added, s);
    } else if (state == STORED) {
      for (VDbId v : s) {
        if (stored.count(v)) removed.insert(v);
      }
      if (!removed.empty()) state = CHANGED;
    } else if (state == CHANGED) {
      for (VDbId v : s) {
        if (removed.count(v)) continue;
        added.erase(v);
        if (stored.count(v)) removed.insert(v);
      }
      if (added.empty() && removed.empty()) state = STORED;
    }
  }
};

// Keyed by body; ordered so that builds are reproducible.
using DbRecords = std::map<std::string, DbRecord>;

Status NotFoundInVDbs(const std::string& type, const std::string& id, const VDbSet& vdbs) {
  std::string ids = VDbIdsText(vdbs);
  VKD_LOG(OZN_ERROR, "VKD0009")
      .put("Patch operation failed: object with  type = %s and id = %s not found in vdbs %s", type.c_str(),
           id.c_str(), ids.c_str());
  return {Status::NOT_FOUND,
          "Patch operation failed: object with type = " + type + " and id = " + id + " not found in vdbs " + ids};
}

DbRecord& RecordOf(DbRecords& records, const std::string& body) {
  DbRecord& record = records[body];
  if (record.state == DbRecord::UNSET) record.state = DbRecord::NEW;
  return record;
}

// The writes of one build. Objects are built in key order, so puts mostly
// arrive ascending and are kept in a list, sorted once at the end only when
// they did not. A key is deleted only when no put wrote it, before or after.
struct Writes {
  std::vector<KeyValue> puts;
  bool ascending = true;
  std::unordered_set<std::string> deletes;

  void Put(std::string key, std::string value) {
    if (!puts.empty() && !(puts.back().first < key)) ascending = false;
    puts.emplace_back(std::move(key), std::move(value));
  }
  void Delete(const std::string& key) { deletes.insert(key); }

  // Puts in key order, the last put of a key winning.
  void Settle() {
    if (!ascending) {
      std::stable_sort(puts.begin(), puts.end(), [](const KeyValue& a, const KeyValue& b) { return a.first < b.first; });
      size_t kept = 0;
      for (size_t i = 0; i < puts.size(); ++i) {
        if (kept > 0 && puts[kept - 1].first == puts[i].first) {
          puts[kept - 1].second = std::move(puts[i].second);
        } else {
          if (kept != i) puts[kept] = std::move(puts[i]);
          ++kept;
        }
      }
      puts.resize(kept);
    }
    if (deletes.empty()) return;
    for (const auto& [key, value] : puts) deletes.erase(key);
  }
};

void ComputeDbWrites(const std::string& object_key, const DbRecords& records, Writes& writes) {
  for (const auto& [body, r] : records) {
    if (r.state == DbRecord::NEW && !r.added.empty()) {
      writes.Put(object_key + EncodeVDbSet(r.added), std::string(1, '\0') + body);
    } else if (r.state == DbRecord::CHANGED) {
      VDbSet now = r.stored;
      Subtract(now, r.removed);
      now.insert(r.added.begin(), r.added.end());
      if (now.empty()) {
        writes.Delete(r.key);
        continue;
      }
      std::string key = object_key + EncodeVDbSet(now);
      if (key == r.key) continue;
      writes.Put(std::move(key), r.value);
      writes.Delete(r.key);
    }
  }
}

void ComputeChanges(const std::string& type, const std::string& id, const DbRecords& records,
                    ObjectChanges& updated, ObjectChanges& idempotent, ObjectChanges& deleted) {
  for (const auto& [body, r] : records) {
    if (r.added.empty()) continue;
    VDbSet a = r.added;
    if (r.state == DbRecord::CHANGED) {
      VDbSet again = Intersect(a, r.stored);
      if (!again.empty()) {
        Subtract(a, again);
        idempotent.push_back({VelkDbObject(type, id, body), {}, std::move(again)});
      }
    }
    if (a.empty()) continue;
    for (const auto& [other_body, o] : records) {
      if (other_body == body || o.state == DbRecord::NEW) continue;
      VDbSet moved = Intersect(o.removed, a);
      if (!moved.empty()) {
        Subtract(a, moved);
        updated.push_back({VelkDbObject(type, id, body), VelkDbObject(type, id, other_body), std::move(moved)});
      }
      if (a.empty()) break;
    }
    if (!a.empty()) updated.push_back({VelkDbObject(type, id, body), {}, std::move(a)});
  }
  for (const auto& [body, r] : records) {
    if (r.removed.empty()) continue;
    VDbSet d = r.removed;
    for (const auto& [other_body, o] : records) {
      if (other_body == body || o.state == DbRecord::STORED) continue;
      Subtract(d, Intersect(o.added, d));
    }
    if (!d.empty()) deleted.push_back({{}, VelkDbObject(type, id, body), std::move(d)});
  }
}

Status PatchFailed(const char* code, std::string text) {
  OZN_LOG(::ozn::OZN_ERROR).tag(code).put("%s", text.c_str());
  return Status{Status::INVALID_ARGUMENT, std::move(text)};
}

// What the patches of one run share (see ApplyPatchRun): the index of the
// object's lists, one value message each patch decodes into again (the
// run's type has no required field, so a partial decode is the whole one),
// and the few operation messages the patches repeat (a sync alternates
// REMOVE and APPEND of one list), by their bytes.
struct RunState {
  static constexpr size_t kOps = 4;

  RunState(const Schema& schema, google::protobuf::Message* object) : lists(schema, object), value(object->New()) {}

  const google::protobuf::Message* FindOp(const std::string& bytes) const {
    for (const auto& [b, op] : ops) {
      if (b == bytes) return op.get();
    }
    return nullptr;
  }
  void KeepOp(const std::string& bytes, std::unique_ptr<google::protobuf::Message> op) {
    if (ops.size() == kOps) ops.erase(ops.begin());
    ops.emplace_back(bytes, std::move(op));
  }

  PatchRun lists;
  std::unique_ptr<google::protobuf::Message> value;
  std::vector<std::pair<std::string, std::unique_ptr<google::protobuf::Message>>> ops;
};

// One patch request's operation on the decoded object; `run` is the run of
// patches the object is in, if any.
Status ApplyOnePatch(const Schema& schema, const std::string& type, const std::string& id,
                     const RequestEntry& entry, google::protobuf::Message* object, RunState* run = nullptr) {
  const auto& [value_bytes, op_bytes] = entry.request.patches.front();
  std::unique_ptr<google::protobuf::Message> parsed_value, parsed_op;
  const google::protobuf::Message* value = nullptr;
  if (run != nullptr && run->value->ParsePartialFromArray(value_bytes.data(), static_cast<int>(value_bytes.size()))) {
    value = run->value.get();
  } else {
    parsed_value = schema.ParseMessage(type, value_bytes);
    value = parsed_value.get();
  }
  if (!value) return PatchFailed("errorCode:VKD0203", "Failed to decode patch body of type " + type + " and id " + id);
  const google::protobuf::Message* op = run != nullptr ? run->FindOp(op_bytes) : nullptr;
  if (op == nullptr) {
    std::string op_type = Schema::GetOpMsgTypeName(type);
    parsed_op = schema.ParseMessage(op_type, op_bytes);
    if (!parsed_op) {
      return PatchFailed("errorCode:VKD0203", "Failed to decode patch op of type " + op_type + " and id " + id);
    }
    op = parsed_op.get();
    if (run != nullptr) run->KeepOp(op_bytes, std::move(parsed_op));
  }
  Status status = run != nullptr ? run->lists.Apply(*op, value)
                                 : ApplyOpMsg(schema, *op, value, object, nullptr, nullptr);
  if (!status.ok()) {
    VKD_LOG(OZN_ERROR, "VKD0204").put("Failed to patch %s %s: %s", type.c_str(), id.c_str(), status.message.c_str());
  }
  return status;
}

// Each VDb of the patch takes the patched body of the record it sees.
Status ApplyPatchRequest(const Schema& schema, const std::string& type, const std::string& id,
                         const RequestEntry& entry, DbRecords& records) {
  VDbSet remaining = entry.vdb_ids;
  while (!remaining.empty()) {
    DbRecords::iterator found = records.end();
    VDbSet common;
    for (auto it = records.begin(); it != records.end() && found == records.end(); ++it) {
      for (VDbId v : remaining) {
        if (it->second.ContainsVDb(v)) common.insert(v);
      }
      if (!common.empty()) found = it;
    }
    if (found == records.end()) return NotFoundInVDbs(type, id, remaining);
    const std::string& body = found->first;
    if (body.empty()) {
      return PatchFailed("errorCode:VKD0208", "PATCH type=" + type + " id=" + id + " has no object body");
    }
    auto object = schema.ParseMessage(type, body);
    if (!object) {
      return PatchFailed("errorCode:VKD0203", "Failed to decode object body of type=" + type + " and id=" + id);
    }
    Status status = ApplyOnePatch(schema, type, id, entry, object.get());
    if (!status.ok()) return status;
    std::string patched = object->SerializeAsString();
    if (patched != body) {
      DbRecord& source = found->second;
      RecordOf(records, patched).AddVDbs(common);
      source.RemoveVDbs(common);
    }
    Subtract(remaining, common);
  }
  return {};
}

bool SameVDbPatch(const RequestEntry& a, const RequestEntry& b) {
  return b.request.type == UpdateRequest::PATCH && b.vdb_ids == a.vdb_ids;
}

// What the serialised form of `m` is empty for, without serialising it.
bool SerialisesEmpty(const google::protobuf::Message& m) {
  const google::protobuf::Reflection* r = m.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  return fields.empty() && r->GetUnknownFields(m).empty();
}

// A run of patches of one object to the same VDbs, all of which see one
// record: the body is decoded once, every patch applied in order, and the
// result encoded once, where patch by patch would decode and encode the
// whole object each time. It gives what the patches one by one give, and
// where it cannot tell that cheaply (the VDbs see different records, the
// body comes back to what it was) it answers false, untouched, and the run
// is left to them.
bool ApplyPatchRun(const Schema& schema, const std::string& type, const std::string& id,
                   std::span<const std::shared_ptr<RequestEntry>> run, DbRecords& records, Status* status) {
  const VDbSet& vdbs = run.front()->vdb_ids;
  DbRecords::iterator found = records.end();
  for (auto it = records.begin(); it != records.end(); ++it) {
    bool all = true, any = false;
    for (VDbId v : vdbs) {
      const bool sees = it->second.ContainsVDb(v);
      all = all && sees;
      any = any || sees;
    }
    if (any && (!all || found != records.end())) return false;
    if (all) found = it;
  }
  if (found == records.end() || found->first.empty()) return false;
  auto object = schema.ParseMessage(type, found->first);
  if (!object) return false;
  const bool check_required = Schema::MayLackRequired(object->GetDescriptor());
  // Its lists can hold removed elements until settled, which only a type
  // without required fields can leave unchecked between the patches.
  std::optional<RunState> shared;
  if (!check_required) shared.emplace(schema, object.get());
  for (size_t k = 0; k < run.size(); ++k) {
    // Past the first patch, one by one would decode what the last left:
    // an empty or incomplete body fails there.
    if (k > 0 && (SerialisesEmpty(*object) || (check_required && !object->IsInitialized()))) return false;
    // A failing patch fails the same way at the same patch one by one.
    *status = ApplyOnePatch(schema, type, id, *run[k], object.get(), shared ? &*shared : nullptr);
    if (!status->ok()) return true;
  }
  if (shared) shared->lists.Settle();
  std::string patched = object->SerializeAsString();
  // Back where it started: whether a patch between changed the body decides
  // how the change is reported.
  if (patched == found->first) return false;
  DbRecord& source = found->second;
  RecordOf(records, patched).AddVDbs(vdbs);
  source.RemoveVDbs(vdbs);
  return true;
}

}  // namespace

UpdatesBuilder::UpdatesBuilder(const Schema& schema, DbAccess& db) : schema_(schema), db_(db) {}

const DbAccess::DbSnapshotPtr& UpdatesBuilder::snapshot() {
  if (!snapshot_) snapshot_ = db_.GetSnapshot();
  return snapshot_;
}

void UpdatesBuilder::Cancel(Entries& entries, const VDbSet& vdbs) {
  for (auto& entry : entries) Subtract(entry->vdb_ids, vdbs);
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [](const auto& entry) { return entry->vdb_ids.empty(); }),
                entries.end());
}

UpdatesBuilder::Pending& UpdatesBuilder::PendingOf(const std::string& type, const std::string& id) {
  std::string key = EncodeObjectKey(schema_, type, id);
  // Large requests mostly list their objects in key order: one comparison
  // with the last key spares a walk down the tree, whose keys share long
  // prefixes.
  if (reqs_.empty() || reqs_.rbegin()->first < key) {
    return reqs_.emplace_hint(reqs_.end(), std::move(key), Pending{})->second;
  }
  return reqs_[std::move(key)];
}

void UpdatesBuilder::Queue(const std::string& type, const std::string& id,
                           std::shared_ptr<RequestEntry> entry) {
  Pending& pending = PendingOf(type, id);
  if (pending.entries.empty()) {
    pending.type = type;
    pending.id = id;
  }
  Cancel(pending.entries, entry->vdb_ids);
  pending.entries.push_back(std::move(entry));
}

std::vector<std::pair<std::string, std::vector<std::shared_ptr<RequestEntry>>>> UpdatesBuilder::QueuedOf(
    const std::string& type) const {
  std::vector<std::pair<std::string, std::vector<std::shared_ptr<RequestEntry>>>> out;
  const std::string prefix = EncodeTypePrefix(schema_, type);
  for (auto it = reqs_.lower_bound(prefix); it != reqs_.end() && it->first.compare(0, prefix.size(), prefix) == 0;
       ++it) {
    out.emplace_back(it->second.id, it->second.entries);
  }
  return out;
}

void UpdatesBuilder::BuildPut(const std::string& type, const std::string& id, std::string body,
                              const VDbSet& vdbs) {
  VKD_DEBUG().put("PUT: vdb_ids={%s} %s/%s", VDbIdsText(vdbs).c_str(), type.c_str(), id.c_str());
  auto entry = std::make_shared<RequestEntry>();
  entry->vdb_ids = vdbs;
  entry->request.type = UpdateRequest::PUT;
  entry->body = std::move(body);
  Queue(type, id, std::move(entry));
}

void UpdatesBuilder::BuildDelete(const std::string& type, const std::string& id, const VDbSet& vdbs) {
  VKD_DEBUG().put("DEL: vdb_ids={%s} %s/%s", VDbIdsText(vdbs).c_str(), type.c_str(), id.c_str());
  AddDelete(type, id, vdbs);
}

void UpdatesBuilder::AddDelete(const std::string& type, const std::string& id, const VDbSet& vdbs) {
  if (vdbs.empty()) return;
  auto entry = std::make_shared<RequestEntry>();
  entry->vdb_ids = vdbs;
  entry->request.type = UpdateRequest::DELETE;
  Queue(type, id, std::move(entry));
}

void UpdatesBuilder::BuildCopy(const std::string& type, const std::string& id, VDbId source,
                               const VDbSet& destinations) {
  VKD_DEBUG().put("COPY: src_vdb_id=%d dst_vdb_ids={%s} %s/%s", source, VDbIdsText(destinations).c_str(),
                  type.c_str(), id.c_str());
  if (destinations.empty()) return;
  auto entry = std::make_shared<RequestEntry>();
  entry->vdb_ids = destinations;
  entry->request.src_vdb_id = source;
  entry->request.type = UpdateRequest::COPY;
  Queue(type, id, std::move(entry));
}

Status UpdatesBuilder::BuildPatch(const std::string& type, const std::string& id, const std::string& value,
                                  const std::string& op_msg, const VDbSet& vdbs) {
  VKD_DEBUG().put("PATCH: vdb_ids={%s} %s/%s", VDbIdsText(vdbs).c_str(), type.c_str(), id.c_str());
  Pending& pending = PendingOf(type, id);
  if (pending.entries.empty()) {
    pending.type = type;
    pending.id = id;
  }
  VDbSet unresolved = vdbs;
  for (auto it = pending.entries.rbegin(); it != pending.entries.rend() && !unresolved.empty(); ++it) {
    VDbSet covered = Intersect(unresolved, (*it)->vdb_ids);
    if (covered.empty()) continue;
    if ((*it)->request.type == UpdateRequest::DELETE) {
      return NotFoundInVDbs(type, id, covered);
    }
    Subtract(unresolved, covered);
  }
  // Earlier entries stay: the patch applies to what they leave.
  auto entry = std::make_shared<RequestEntry>();
  entry->vdb_ids = vdbs;
  entry->request.type = UpdateRequest::PATCH;
  entry->request.patches.emplace_back(value, op_msg);
  pending.entries.push_back(std::move(entry));
  return {};
}

namespace {

// Flush and flush-by-block queue a delete per stored object; one already
// queued for exactly these VDbs is not queued again.
bool AlreadyDeleted(const std::vector<std::shared_ptr<RequestEntry>>& entries, const VDbSet& vdbs) {
  return !entries.empty() && entries.back()->request.type == UpdateRequest::DELETE &&
         entries.back()->vdb_ids == vdbs;
}

}  // namespace

void UpdatesBuilder::BuildFlush(const std::string& type, const VDbSet& vdbs) {
  VKD_DEBUG().put("FLUSH: vdb_ids={%s} %s", VDbIdsText(vdbs).c_str(), type.c_str());
  for (auto& [key, pending] : reqs_) {
    if (pending.type == type) Cancel(pending.entries, vdbs);
  }
  std::vector<KeyValue> records;
  if (!db_.PrefixFilter(snapshot(), EncodeTypePrefix(schema_, type), records).ok()) return;
  for (const auto& [key, value] : records) {
    std::string name, id;
    if (!DecodeObjectKey(schema_, key, &name, &id, nullptr)) continue;
    auto found = reqs_.find(EncodeObjectKey(schema_, name, id));
    if (found != reqs_.end() && AlreadyDeleted(found->second.entries, vdbs)) continue;
    AddDelete(name, id, vdbs);
  }
}

void UpdatesBuilder::BuildFlushByBlockId(uint32_t block, const std::vector<std::string>& type_ids,
                                         const VDbSet& vdbs) {
  VKD_DEBUG().put("FLUSH By Block ID: vdb_ids={%s} %u", VDbIdsText(vdbs).c_str(), block);
  for (auto& [key, pending] : reqs_) {
    if (schema_.ComputeBlockId(pending.type, pending.id, kBlocks) == block) Cancel(pending.entries, vdbs);
  }
  DbAccess::IteratorPtr it = db_.NewIterator();
  if (!it) return;
  for (const std::string& type_id : type_ids) {
    std::string prefix = std::string(1, kObjectPrefix) + type_id;
    for (it->Seek(prefix); it->Valid() && it->key_view().substr(0, prefix.size()) == prefix; it->Next()) {
      std::string name, id;
      if (!DecodeObjectKey(schema_, it->key_view(), &name, &id, nullptr)) continue;
      if (schema_.ComputeBlockId(name, id, kBlocks) != block) continue;
      auto found = reqs_.find(EncodeObjectKey(schema_, name, id));
      if (found != reqs_.end() && AlreadyDeleted(found->second.entries, vdbs)) continue;
      AddDelete(name, id, vdbs);
    }
  }
}

Status UpdatesBuilder::Build(std::vector<KeyValue>& puts, std::vector<std::string>& deletes,
                             ObjectChanges& updated, ObjectChanges& idempotent, ObjectChanges& deleted,
                             metrics::LatencyCounter* latency) {
  metrics::LatencyStopwatch timer(latency);
  VKD_DEBUG().put("Build: reqs_.size()=%lu", static_cast<unsigned long>(reqs_.size()));
  Writes writes;
  // Objects come in key order: one iterator moves forward through them,
  // cheaper than a new one per object in large transactions.
  DbAccess::IteratorPtr it = reqs_.empty() ? nullptr : db_.NewIterator(snapshot());
  if (!reqs_.empty() && !it) return LevelDbStatusText(DbStatus{DbStatus::NOT_OPEN, {}});
  std::string previous;  // the key sought last
  bool sought = false;
  // Most objects change once: growing the list would move every change.
  updated.reserve(updated.size() + reqs_.size());
  std::vector<KeyValue> stored;  // one object's records, its buffer reused
  while (!reqs_.empty()) {
    auto object = reqs_.begin();
    const std::string& object_key = object->first;
    const std::string& type = object->second.type;
    const std::string& id = object->second.id;
    stored.clear();
    // The iterator stands on the first key after the previous object's
    // records. Unless this key extends the previous one (its records could
    // be among those passed), this object's records lie at or after the
    // iterator: a few steps forward land where a seek would, for less (a
    // seek repositions every level of the database).
    const bool ahead = sought && object_key > previous && object_key.compare(0, previous.size(), previous) != 0;
    bool in_place = false;
    if (ahead) {
      const std::string_view target(object_key);
      for (int step = 0; step < kStepsBeforeSeek && it->Valid() && it->key_view() < target; ++step) it->Next();
      in_place = !it->Valid() || it->key_view() >= target;
    }
    if (!in_place) it->Seek(object_key);
    sought = true;
    previous = object_key;
    for (; it->Valid() && it->key_view().substr(0, object_key.size()) == object_key; it->Next()) {
      stored.emplace_back(it->key(), it->value());
    }
    VKD_DEBUG().put("ReadRecsFromDbAccess: type=%s, obj_id=%s, db_records.size()=%lu", type.c_str(),
                    id.c_str(), static_cast<unsigned long>(stored.size()));
    const Entries& queued = object->second.entries;
    if (stored.empty() && queued.size() == 1 && queued.front()->request.type == UpdateRequest::PUT) {
      // A new object put once, the most common case of a large transaction:
      // one record for the put's VDbs, what the general path below gives.
      RequestEntry& put = *queued.front();
      if (!put.vdb_ids.empty()) {
        writes.Put(object_key + EncodeVDbSet(put.vdb_ids), std::string(1, '\0') + put.body);
        // Nobody else holds the entry: it moves into the change, and so do
        // the object's names, whose entry goes next.
        if (queued.front().use_count() == 1) {
          updated.push_back({VelkDbObject(std::move(object->second.type), std::move(object->second.id),
                                          std::move(put.body)),
                             {},
                             std::move(put.vdb_ids)});
        } else {
          updated.push_back({VelkDbObject(type, id, put.body), {}, put.vdb_ids});
        }
      }
      reqs_.erase(object);
      continue;
    }
    DbRecords records;
    for (auto& [key, value] : stored) {
      std::string body;
      StripValuePrefix(value, body);
      DbRecord record;
      record.state = DbRecord::STORED;
      record.stored = RecordVDbs(std::string_view(key).substr(object_key.size()));
      record.key = std::move(key);
      record.value = std::move(value);
      records[body] = std::move(record);
    }
    const Entries& entries = object->second.entries;
    for (size_t k = 0; k < entries.size(); ++k) {
      const auto& entry = entries[k];
      const VDbSet& s = entry->vdb_ids;
      switch (entry->request.type) {
        case UpdateRequest::PUT:
          for (auto& [body, record] : records) {
            if (body != entry->body) record.RemoveVDbs(s);
          }
          RecordOf(records, entry->body).AddVDbs(s);
          break;
        case UpdateRequest::DELETE:
          for (auto& [body, record] : records) record.RemoveVDbs(s);
          break;
        case UpdateRequest::COPY: {
          auto source = static_cast<VDbId>(entry->request.src_vdb_id);
          const std::string* found = nullptr;
          for (auto& [body, record] : records) {
            if (record.ContainsVDb(source)) {
              record.AddVDbs(s);
              found = &body;
              break;
            }
          }
          if (found == nullptr) {
            VKD_DEBUG().put("Build: specified object is not found in src vdb, skip processing the copy operation");
            break;
          }
          for (auto& [body, record] : records) {
            if (body != *found) record.RemoveVDbs(s);
          }
          break;
        }
        case UpdateRequest::PATCH: {
          size_t end = k + 1;
          while (end < entries.size() && SameVDbPatch(*entry, *entries[end])) ++end;
          Status status;
          const bool run = end - k > 1 && !s.empty() &&
                           ApplyPatchRun(schema_, type, id, std::span(entries).subspan(k, end - k), records, &status);
          for (size_t p = k; !run && p < end && status.ok(); ++p) {
            status = ApplyPatchRequest(schema_, type, id, *entries[p], records);
          }
          if (!status.ok()) return status;
          k = end - 1;
          break;
        }
        case UpdateRequest::NONE:
          VKD_LOG(OZN_ERROR, "VKD0208").put("Invalid request type NONE");
          break;
        default:
          VKD_LOG(OZN_ERROR, "VKD0208").put("Request type not found");
          break;
      }
    }
    ComputeDbWrites(object_key, records, writes);
    ComputeChanges(type, id, records, updated, idempotent, deleted);
    reqs_.erase(object);
  }
  writes.Settle();
  if (puts.empty()) {
    puts = std::move(writes.puts);
  } else {
    puts.insert(puts.end(), std::make_move_iterator(writes.puts.begin()), std::make_move_iterator(writes.puts.end()));
  }
  deletes.insert(deletes.end(), writes.deletes.begin(), writes.deletes.end());
  return {};
}

}  // namespace ozn::velkdb
