/*
 * Sorts a batch of changes in place so that the types in it follow their parent keys. Changes are
 * moved into one bucket per type, a depth-first search over the types present records each type
 * once its children are done, and the buckets are moved back in that finishing order for deletions
 * or in its reverse otherwise.
 */
#include "store/server/type_order.h"

#include <unordered_map>
#include <vector>

#include "store/server/schema.h"

namespace ozn::velkdb {

void SortUpdatesByDependencies(const Schema& schema, bool deletions, ObjectChanges& changes) {
  std::vector<std::string> types;
  std::vector<ObjectChanges> items;
  std::unordered_map<std::string, size_t> index;
  for (ObjectChange& change : changes) {
    const VelkDbObject& object = deletions ? change.old_object : change.new_object;
    const std::string type = object.type().value_or(std::string());
    auto [it, added] = index.emplace(type, types.size());
    if (added) {
      types.push_back(type);
      items.emplace_back();
    }
    items[it->second].push_back(std::move(change));
  }
  changes.clear();

  std::vector<std::vector<size_t>> children(types.size());
  for (size_t c = 0; c < types.size(); ++c) {
    for (const std::string& parent : schema.GetParentTypes(types[c])) {
      auto p = index.find(parent);
      // A parent type with no change in this batch gets no edge, so it imposes no order here.
      if (p != index.end()) children[p->second].push_back(c);
    }
  }

  enum Mark { kNew, kOnPath, kDone };
  std::vector<Mark> marks(types.size(), kNew);
  std::vector<size_t> finished;
  // Iterative depth-first search: (vertex, next edge).
  for (size_t root = 0; root < types.size(); ++root) {
    if (marks[root] != kNew) continue;
    std::vector<std::pair<size_t, size_t>> stack{{root, 0}};
    marks[root] = kOnPath;
    while (!stack.empty()) {
      auto& [v, edge] = stack.back();
      if (edge < children[v].size()) {
        // Take the child and advance the edge first: emplace_back below may reallocate the stack
        // and invalidate both references.
        size_t next = children[v][edge++];
        if (marks[next] == kNew) {
          marks[next] = kOnPath;
          stack.emplace_back(next, 0);
        }
        continue;
      }
      marks[v] = kDone;
      finished.push_back(v);
      stack.pop_back();
    }
  }
  auto emit = [&](size_t v) {
    for (ObjectChange& change : items[v]) changes.push_back(std::move(change));
  };
  // With B a child of A, finished is B, A: deletions emit it as it stands, new versions backwards.
  if (deletions) {
    for (size_t v : finished) emit(v);
  } else {
    for (auto it = finished.rbegin(); it != finished.rend(); ++it) emit(*it);
  }
}

}  // namespace ozn::velkdb
