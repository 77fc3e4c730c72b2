// Patches: an operation wrapper applied in place to a parsed object, with a
// value message of the object's type as the source of operands. Fields of
// the wrapper are applied in field-number order, so `self` comes last; the
// first failure ends the patch and leaves the target partly changed (callers
// work on a parsed copy).
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include <google/protobuf/message.h>

#include "store/server/object.h"

namespace ozn::velkdb {

class Schema;

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// `value` may be null (no operand); `parent` and `parent_field` are null at
// the top level, where key fields cannot be patched.
Status ApplyOpMsg(const Schema& schema, const Message& op_msg, const Message* value, Message* target,
                  Message* parent, const FieldDescriptor* parent_field);
Status ApplySelfOp(const Schema& schema, const Message& self, const Message* value, Message* target,
                   Message* parent, const FieldDescriptor* parent_field);
// `op` is an OpMsg or a nested wrapper for `field` of the target.
Status ApplyFieldOp(const Schema& schema, const Message& op, const Message* value, Message* target,
                    const FieldDescriptor* field);
Status ApplySingularFieldOp(const Schema& schema, const Message& op, const Message* value, Message* target,
                            const FieldDescriptor* field);
Status ApplyNestedOpMsg(const Schema& schema, const Message& wrapper, const Message* value, Message* target,
                        const FieldDescriptor* field);
Status ApplyRepeatedFieldOp(const Schema& schema, const Message& op, const Message* value, Message* target,
                            const FieldDescriptor* field);
// Each element of the value's field removes the first equal element of the
// target's field, if any.
void RemoveRepeatedFieldValues(const Schema& schema, Message* target, const Message& value,
                               const FieldDescriptor* field);

// Patches applied in turn to one parsed object, as a transaction's run of
// patches of one object is: what the object reads after Settle is what the
// patches give one by one. A REMOVE or APPEND of a top-level list finds its
// elements through an index of the list kept across the patches, and what
// REMOVE takes out stays in place, marked, until the list is read as a whole
// (Settle, or any other mark of that field or of `self`). Until Settle the
// object's lists may hold those marked elements; a list that has none left
// is settled at once, so an emptied object reads empty.
class PatchRun {
 public:
  PatchRun(const Schema& schema, Message* object);
  ~PatchRun();
  PatchRun(const PatchRun&) = delete;
  PatchRun& operator=(const PatchRun&) = delete;

  // As ApplyOpMsg at the top level of the object.
  Status Apply(const Message& op_msg, const Message* value);
  void Settle();

 private:
  struct List;

  // The field a lone REMOVE or APPEND of `op_msg` marks, and that operation;
  // null for every other patch.
  const FieldDescriptor* ListEdit(const Message& op_msg, int* operation) const;
  void Remove(List& list, const FieldDescriptor* field, const Message& value);
  void Settle(const FieldDescriptor* field);

  const Schema& schema_;
  Message* object_;
  std::unordered_map<const FieldDescriptor*, std::unique_ptr<List>> lists_;
};

// Records one operation on a repeated field into an operation message: a new
// element of `field` (its `self` for a nested wrapper) with the operation
// and the index.
void AddRepeatedFieldOperation(const Schema& schema, const FieldDescriptor* field, int operation, uint32_t index,
                               Message* op_msg);

}  // namespace ozn::velkdb
