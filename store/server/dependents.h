// Deletion of dependents: a delete that asks for it also deletes, in the
// same transaction and the same VDbs, every object whose parent-key fields
// name the deleted object, and theirs in turn, deepest first.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "store/server/codec.h"
#include "store/server/object.h"

namespace ozn::velkdb {

class Schema;
class UpdatesBuilder;

// Parent type full name -> the parent ids (object-id bytes) an object names.
using ParentKeys = std::unordered_map<std::string, std::vector<std::string>>;

// One version of a child object: stored, or queued earlier in the transaction.
struct DependentRecord {
  VDbSet vdbs;
  ParentKeys parents;
};

// Per request: child type -> object id -> versions, stored ones in key order
// first. The stored records of a type are read once per request.
using DependentsCache = std::unordered_map<std::string, std::unordered_map<std::string, std::vector<DependentRecord>>>;

// The parent-key values of an object, nested plain messages included.
void GetParentKeys(const Schema& schema, const std::string& type, const std::string& body, ParentKeys& keys);

// Queues the deletions of the dependents of (parent_type, parent_id) in
// `vdbs` on the builder, each before its own parent's. The client needs
// write permission on every child type, objects or not.
Status DeleteDependents(const Schema& schema, const std::string& client_id, const std::string& parent_type,
                        const std::string& parent_id, const VDbSet& vdbs, DependentsCache& cache,
                        UpdatesBuilder& builder);

}  // namespace ozn::velkdb
