/*
 * Finds the objects that name a deleted object in their parent-key fields and queues their
 * deletion on the updates builder. For each child type of the parent, the walk takes the stored
 * versions from the cache, reading them from the database on first use, and lays the transaction's
 * queued puts and copies on top. A version that names the parent in one of the requested VDbs is
 * first walked as a parent itself, then deleted in just those VDbs. The cache holds stored
 * versions alone, so one cache can serve several deletes while the queue grows.
 */
#include "store/server/dependents.h"

#include <memory>
#include <set>

#include "store/common/object_id.h"
#include "store/server/db_access.h"
#include "store/server/log.h"
#include "store/server/schema.h"
#include "store/server/updates_builder.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"

namespace ozn::velkdb {

namespace pb = google::protobuf;
namespace opt = talvor::ozn::velkdb;

namespace {

// A dependent chain longer than this can only come from a parent-key cycle.
constexpr int kMaxDepth = 64;

// Recurses through the set fields and appends to `keys`. A field that carries the parent-key
// option is taken as a key value and not descended into. Past the depth limit it returns silently
// with what it has gathered.
void CollectParentKeys(const Schema& schema, const pb::Message& object, ParentKeys& keys, int depth) {
  if (depth > kMaxDepth) return;
  const pb::Reflection* r = object.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  r->ListFields(object, &fields);
  for (const pb::FieldDescriptor* f : fields) {
    const std::string& parent = f->options().GetExtension(opt::parent_key);
    if (!parent.empty()) {
      auto& values = keys[parent];
      if (!f->is_repeated()) {
        values.push_back(KeyValueBytes(object, f));
      } else {
        for (int i = 0; i < r->FieldSize(object, f); ++i) values.push_back(RepeatedKeyValueBytes(object, f, i));
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < r->FieldSize(object, f); ++i) {
          CollectParentKeys(schema, r->GetRepeatedMessage(object, f, i), keys, depth + 1);
        }
      } else {
        CollectParentKeys(schema, r->GetMessage(object, f), keys, depth + 1);
      }
    }
  }
}

Status LoadChildren(const Schema& schema, const std::string& type, UpdatesBuilder& builder,
                    std::unordered_map<std::string, std::vector<DependentRecord>>& table) {
  std::vector<KeyValue> records;
  DbStatus read = builder.db().PrefixFilter(nullptr, EncodeTypePrefix(schema, type), records);
  if (!read.ok()) return LevelDbStatusText(read);
  std::string record_type, id, code, body;
  for (const auto& [key, value] : records) {
    code.clear();
    // A key that does not decode is passed over; it does not fail the load.
    if (!DecodeObjectKey(schema, key, &record_type, &id, &code)) continue;
    DependentRecord record;
    record.vdbs = RecordVDbs(code);
    StripValuePrefix(value, body);
    GetParentKeys(schema, type, body, record.parents);
    // One id can have several records, each for its own set of VDbs, so versions are appended in
    // read order, not overwritten.
    table[id].push_back(std::move(record));
  }
  return {};
}

// The transaction's queued puts and copies of `type` on top of the stored
// versions; recomputed per call, so later writes are always seen.
std::unordered_map<std::string, std::vector<DependentRecord>> WithQueued(
    const Schema& schema, const std::string& type, const UpdatesBuilder& builder,
    const std::unordered_map<std::string, std::vector<DependentRecord>>& stored) {
  // Works on a copy, which keeps queued changes out of the cached stored versions.
  auto table = stored;
  for (const auto& [id, entries] : builder.QueuedOf(type)) {
    auto& versions = table[id];
    for (const auto& entry : entries) {
      if (entry->vdb_ids.empty()) continue;
      if (entry->request.type == UpdateRequest::PUT) {
        // A put replaces the object in its VDbs: with a stored version in {1, 2} and a put in {2},
        // the stored one shrinks to {1} and the new one holds {2}.
        for (DependentRecord& version : versions) {
          for (VDbId v : entry->vdb_ids) version.vdbs.erase(v);
        }
        std::erase_if(versions, [](const DependentRecord& r) { return r.vdbs.empty(); });
        DependentRecord record{entry->vdb_ids, {}};
        GetParentKeys(schema, type, entry->body, record.parents);
        versions.push_back(std::move(record));
      } else if (entry->request.type == UpdateRequest::COPY) {
        // A copy from a VDb without the object adds nothing.
        for (const DependentRecord& version : versions) {
          if (version.vdbs.count(static_cast<VDbId>(entry->request.src_vdb_id)) != 0) {
            versions.push_back({entry->vdb_ids, version.parents});
            // Leaving the loop here is required, since the append may reallocate `versions` and
            // invalidate the iteration.
            break;
          }
        }
      }
    }
  }
  return table;
}

Status Walk(const Schema& schema, const std::string& client_id, const std::string& parent_type,
            const std::string& parent_id, const VDbSet& vdbs, DependentsCache& cache, UpdatesBuilder& builder,
            int depth) {
  // Ends a parent-key cycle with an error: deletions are queued only after the recursion returns,
  // so they cannot break the cycle.
  if (depth > kMaxDepth) {
    return {Status::FAILED_PRECONDITION, "Dependents of " + parent_type + " nest deeper than " +
                                             std::to_string(kMaxDepth) + " levels"};
  }
  for (const std::string& child : schema.GetChildTypes(parent_type)) {
    if (!schema.HasWritePermission(client_id, child)) {
      return {Status::PERMISSION_DENIED, client_id + " does not have write permission for " + child};
    }
    auto cached = cache.find(child);
    if (cached == cache.end()) {
      std::unordered_map<std::string, std::vector<DependentRecord>> table;
      Status status = LoadChildren(schema, child, builder, table);
      if (!status.ok()) return status;
      // Cached only after a successful load, so a failed read cannot later pass for a type without
      // objects.
      cached = cache.emplace(child, std::move(table)).first;
    }
    // This table is the loop's own, so recursion may add types to the cache and deletions to the
    // builder without disturbing it.
    const auto table = WithQueued(schema, child, builder, cached->second);
    for (const auto& [id, versions] : table) {
      VDbSet open = vdbs;
      // Newest version first, as queued ones stand at the end; `open` holds the VDbs not yet
      // settled.
      for (auto it = versions.rbegin(); it != versions.rend() && !open.empty(); ++it) {
        VDbSet shared;
        for (VDbId v : it->vdbs) {
          if (open.count(v) != 0) shared.insert(v);
        }
        auto names = it->parents.find(parent_type);
        if (shared.empty() || names == it->parents.end()) continue;
        bool named = false;
        for (const std::string& value : names->second) named |= value == parent_id;
        if (named) {
          // Recursing before the delete puts grandchildren ahead of the child. An error returns at
          // once and leaves the deletions queued so far on the builder.
          Status status = Walk(schema, client_id, child, id, shared, cache, builder, depth + 1);
          if (!status.ok()) return status;
          builder.BuildDelete(child, id, shared);
        }
        // Settled even if another parent is named: for {1, 2}, a newer version in {2} naming
        // another id leaves only 1 for older versions.
        for (VDbId v : shared) open.erase(v);
      }
    }
  }
  return {};
}

}  // namespace

// Adds to whatever `keys` already holds; a body that does not parse adds nothing and reports no
// error.
void GetParentKeys(const Schema& schema, const std::string& type, const std::string& body, ParentKeys& keys) {
  auto object = schema.ParseMessage(type, body);
  if (object) CollectParentKeys(schema, *object, keys, 0);
}

Status DeleteDependents(const Schema& schema, const std::string& client_id, const std::string& parent_type,
                        const std::string& parent_id, const VDbSet& vdbs, DependentsCache& cache,
                        UpdatesBuilder& builder) {
  return Walk(schema, client_id, parent_type, parent_id, vdbs, cache, builder, 0);
}

}  // namespace ozn::velkdb
