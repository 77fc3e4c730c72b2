// Ordering of a transaction's changes by the parent-key dependencies of
// their types: parents first for new versions, children first for removals.
// Items of one type stay together and in their order; types without a
// dependency between them come out in the reverse order of first appearance
// (parents first) or in that order (children first).
#pragma once

#include "store/server/object.h"

namespace ozn::velkdb {

class Schema;

// The type of a change is its new object's, or its old object's for
// `deletions`. The schema refuses parent-key cycles at load, so every batch
// can be ordered.
void SortUpdatesByDependencies(const Schema& schema, bool deletions, ObjectChanges& changes);

}  // namespace ozn::velkdb
