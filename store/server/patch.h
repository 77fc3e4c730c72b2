// Patches: an operation wrapper applied in place to a parsed object, with a
// value message of the object's type as the source of operands. Fields of
// the wrapper are applied in field-number order, so `self` comes last; the
// first failure ends the patch and leaves the target partly changed (callers
// work on a parsed copy).
#pragma once

#include <cstdint>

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

// Records one operation on a repeated field into an operation message: a new
// element of `field` (its `self` for a nested wrapper) with the operation
// and the index.
void AddRepeatedFieldOperation(const Schema& schema, const FieldDescriptor* field, int operation, uint32_t index,
                               Message* op_msg);

}  // namespace ozn::velkdb
