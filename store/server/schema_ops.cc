// Operation wrappers, field values and element edits of the schema registry.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "store/server/log.h"
#include "store/server/schema.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"

namespace ozn::velkdb {

namespace pb = google::protobuf;
namespace opt = talvor::ozn::velkdb;

// Descriptors are compared by address, not by name, so a message of the same full name built from
// a different pool than op_msg_type_ does not match. The null test makes every message a non-OpMsg
// while no OpMsg type is known.
bool Schema::IsOpMsg(const Message& message) const {
  return op_msg_type_ != nullptr && message.GetDescriptor() == op_msg_type_;
}

// op_field_ belongs to op_msg_type_, so op_msg must be a message for which IsOpMsg holds;
// reflection must not be given a field of another type. The result is the raw enum number as the
// loaded schema has it.
int Schema::GetOperation(const Message& op_msg) const {
  const pb::Reflection* r = op_msg.GetReflection();
  return r->HasField(op_msg, op_field_) ? r->GetEnumValue(op_msg, op_field_) : 0;
}

// The field is unsigned and the result signed, so 5 reads as 5 and 2147483648 as -2147483648.
// 4294967295 reads as -1, the same as an unset index. As with GetOperation, op_msg must be of
// op_msg_type_.
int32_t Schema::GetIndex(const Message& op_msg) const {
  const pb::Reflection* r = op_msg.GetReflection();
  return r->HasField(op_msg, index_field_) ? static_cast<int32_t>(r->GetUInt32(op_msg, index_field_)) : -1;
}

// Works in two steps: first the compiled-in number is turned into the loaded schema's enum value,
// then the OpMsg that takes it is found or created under the wrapper. The field must belong to the
// wrapper's own type.
void Schema::SetOperation(const FieldDescriptor* field, int operation, Message* wrapper) const {
  const pb::EnumValueDescriptor* value = nullptr;
  if (op_field_ != nullptr && opt::OpMsg_Operation_IsValid(operation)) {
    // The name is the bridge between the two enums, since the loaded schema may give the same
    // operation another number. The lookup yields a descriptor of op_field_'s own enum, the kind
    // SetEnum needs below.
    const std::string& name = opt::OpMsg_Operation_Name(static_cast<opt::OpMsg_Operation>(operation));
    value = op_field_->enum_type()->FindValueByName(name);
  }
  // Covers three cases: no op field known, a number outside the compiled-in enum, and a name the
  // loaded enum lacks. The wrapper has not been touched yet, so it stays as it was.
  if (value == nullptr) {
    VKD_LOG(OZN_ERROR, "VKD0208").put("Operation %d is not known to the loaded schema", operation);
    return;
  }
  const pb::Reflection* r = wrapper->GetReflection();
  // A second call on a repeated field gives a second entry, while on a singular field it changes
  // the operation of the same entry and keeps what else is set there.
  Message* target = field->is_repeated() ? r->AddMessage(wrapper, field) : r->MutableMessage(wrapper, field);
  // The entry is either an OpMsg itself, used directly, or a nested wrapper, whose operation lives
  // one level down in `self`. Here `self` must be singular, whereas GetSelfField also reads a
  // repeated one.
  if (!IsOpMsg(*target)) {
    const FieldDescriptor* self = target->GetDescriptor()->FindFieldByName("self");
    if (self == nullptr || self->message_type() != op_msg_type_ || self->is_repeated()) {
      VKD_LOG(OZN_ERROR, "VKD0207")
          .put("Nested op message %s does not have self field", target->GetDescriptor()->full_name().c_str());
      return;
    }
    // MutableMessage creates `self` when it is unset and otherwise returns the existing one, so an
    // index already stored there is kept.
    target = target->GetReflection()->MutableMessage(target, self);
  }
  target->GetReflection()->SetEnum(target, op_field_, value);
}

// The full uint32 range is stored, but GetIndex hands back values from 2^31 up as negative
// numbers. The message must be of op_msg_type_, to which index_field_ belongs.
void Schema::SetIndex(Message* op_msg, uint32_t index) const {
  op_msg->GetReflection()->SetUInt32(op_msg, index_field_, index);
}

// The returned pointer refers into the wrapper, which keeps ownership: it must not be deleted, nor
// used after the wrapper is destroyed or its `self` is cleared.
const pb::Message* Schema::GetSelfField(const Message& wrapper) const {
  const Descriptor* type = wrapper.GetDescriptor();
  const FieldDescriptor* self = type->FindFieldByName("self");
  if (self == nullptr) {
    VKD_LOG(OZN_ERROR, "VKD0207").put("Nested op message %s does not have self field", type->full_name().c_str());
    std::abort();
  }
  // message_type() is null for a scalar field. The explicit null test matters when op_msg_type_ is
  // null too, because the two would otherwise compare as equal and a scalar `self` would pass.
  if (self->message_type() == nullptr || self->message_type() != op_msg_type_) {
    VKD_LOG(OZN_ERROR, "VKD0207")
        .put("Nested op message %s self field is %s, not OpMsg", type->full_name().c_str(), self->type_name());
    std::abort();
  }
  const pb::Reflection* r = wrapper.GetReflection();
  // For a repeated `self` the first element alone counts; further ones are ignored.
  if (self->is_repeated()) {
    return r->FieldSize(wrapper, self) > 0 ? &r->GetRepeatedMessage(wrapper, self, 0) : nullptr;
  }
  return r->HasField(wrapper, self) ? &r->GetMessage(wrapper, self) : nullptr;
}

// Reflection's HasField may only be asked about singular fields, hence the split by size for
// repeated ones. A singular scalar without presence tracking counts as set only when it differs
// from its default.
bool Schema::HasField(const Message* message, const FieldDescriptor* field) {
  if (message == nullptr || field == nullptr) return false;
  const pb::Reflection* r = message->GetReflection();
  return field->is_repeated() ? r->FieldSize(*message, field) > 0 : r->HasField(*message, field);
}

// The set fields are listed into a separate vector first, so clearing them does not disturb the
// walk. Unknown fields are not part of that list and survive.
void Schema::ClearNonKeyFields(Message* message) {
  const pb::Reflection* r = message->GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(*message, &fields);
  for (const FieldDescriptor* f : fields) {
    if (!f->options().GetExtension(opt::key)) r->ClearField(message, f);
  }
}

// The count is taken once before the loop, so appending a message's field to itself ends: [1, 2]
// becomes [1, 2, 1, 2].
void Schema::AppendRepeatedField(const Message& source, const FieldDescriptor* field, Message* target) {
  int n = source.GetReflection()->FieldSize(source, field);
  for (int i = 0; i < n; ++i) AppendRepeatedElement(source, field, i, target);
}

// One field descriptor serves both reflections, so source and target must be of the same type from
// the same pool. The index is not checked here; callers must keep it within 0..size-1.
void Schema::AppendRepeatedElement(const Message& source, const FieldDescriptor* field, int index,
                                   Message* target) {
  const pb::Reflection* s = source.GetReflection();
  const pb::Reflection* t = target->GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: t->AddInt32(target, field, s->GetRepeatedInt32(source, field, index)); break;
    case FieldDescriptor::CPPTYPE_INT64: t->AddInt64(target, field, s->GetRepeatedInt64(source, field, index)); break;
    case FieldDescriptor::CPPTYPE_UINT32: t->AddUInt32(target, field, s->GetRepeatedUInt32(source, field, index)); break;
    case FieldDescriptor::CPPTYPE_UINT64: t->AddUInt64(target, field, s->GetRepeatedUInt64(source, field, index)); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: t->AddDouble(target, field, s->GetRepeatedDouble(source, field, index)); break;
    case FieldDescriptor::CPPTYPE_FLOAT: t->AddFloat(target, field, s->GetRepeatedFloat(source, field, index)); break;
    case FieldDescriptor::CPPTYPE_BOOL: t->AddBool(target, field, s->GetRepeatedBool(source, field, index)); break;
    // Enums travel as plain numbers, so a value that the enum does not declare can be read without
    // needing a descriptor for it.
    case FieldDescriptor::CPPTYPE_ENUM:
      t->AddEnumValue(target, field, s->GetRepeatedEnumValue(source, field, index));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      t->AddString(target, field, s->GetRepeatedString(source, field, index));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // The new element is a deep copy owned by the target; later changes to the source do not
      // reach it.
      t->AddMessage(target, field)->CopyFrom(s->GetRepeatedMessage(source, field, index));
      break;
  }
}

namespace {

// Shared fallback of the two value getters for a cpp_type outside their switches. It only logs;
// the getter then returns an int32 zero, which a caller cannot tell from a real zero.
void UnsupportedType(const pb::Message& message, const pb::FieldDescriptor* field) {
  VKD_LOG(OZN_ERROR, "VKD0204")
      .put("Unsupport field type %d for %s in %s", static_cast<int>(field->cpp_type()), field->name().c_str(),
           message.GetDescriptor()->full_name().c_str());
}

}  // namespace

// For singular fields only. An unset scalar or string yields its default, so a caller that must
// tell unset from default has to ask HasField first.
FieldValue Schema::GetFieldValue(const Message& message, const FieldDescriptor* field) {
  const pb::Reflection* r = message.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return r->GetInt32(message, field);
    case FieldDescriptor::CPPTYPE_INT64: return r->GetInt64(message, field);
    case FieldDescriptor::CPPTYPE_UINT32: return r->GetUInt32(message, field);
    case FieldDescriptor::CPPTYPE_UINT64: return r->GetUInt64(message, field);
    case FieldDescriptor::CPPTYPE_DOUBLE: return r->GetDouble(message, field);
    case FieldDescriptor::CPPTYPE_FLOAT: return r->GetFloat(message, field);
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetBool(message, field);
    case FieldDescriptor::CPPTYPE_ENUM: return static_cast<int32_t>(r->GetEnumValue(message, field));
    case FieldDescriptor::CPPTYPE_STRING: return r->GetString(message, field);
    // Presence says nothing about content: two different set messages both give true. FieldEquals
    // therefore compares singular messages by itself before it gets here.
    case FieldDescriptor::CPPTYPE_MESSAGE: return HasField(&message, field);
  }
  UnsupportedType(message, field);
  return int32_t{0};
}

// The index must be within 0..size-1; it is not checked here. Unlike the singular getter, a
// message element gives its content, so FieldEquals can compare message elements through this
// value.
FieldValue Schema::GetRepeatedFieldValue(const Message& message, const FieldDescriptor* field, int index) {
  const pb::Reflection* r = message.GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: return r->GetRepeatedInt32(message, field, index);
    case FieldDescriptor::CPPTYPE_INT64: return r->GetRepeatedInt64(message, field, index);
    case FieldDescriptor::CPPTYPE_UINT32: return r->GetRepeatedUInt32(message, field, index);
    case FieldDescriptor::CPPTYPE_UINT64: return r->GetRepeatedUInt64(message, field, index);
    case FieldDescriptor::CPPTYPE_DOUBLE: return r->GetRepeatedDouble(message, field, index);
    case FieldDescriptor::CPPTYPE_FLOAT: return r->GetRepeatedFloat(message, field, index);
    case FieldDescriptor::CPPTYPE_BOOL: return r->GetRepeatedBool(message, field, index);
    case FieldDescriptor::CPPTYPE_ENUM: return static_cast<int32_t>(r->GetRepeatedEnumValue(message, field, index));
    case FieldDescriptor::CPPTYPE_STRING: return r->GetRepeatedString(message, field, index);
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      const Message& element = r->GetRepeatedMessage(message, field, index);
      // A missing required field is logged but does not stop the read: the partial form below
      // serialises whatever is set, without the check for required fields.
      if (!element.IsInitialized()) {
        VKD_LOG(OZN_ERROR, "VKD0205")
            .put("Failed to serialized %s field %s of type %s", message.GetDescriptor()->full_name().c_str(),
                 field->name().c_str(), field->message_type()->full_name().c_str());
      }
      return element.SerializePartialAsString();
    }
  }
  UnsupportedType(message, field);
  return int32_t{0};
}

// The field must belong to the types of both messages. Singular fields compare by presence, then
// value; repeated ones by size, then position by position, so [1, 2] and [2, 1] differ.
bool Schema::FieldEquals(const FieldDescriptor* field, const Message& a, const Message& b) {
  const pb::Reflection* ra = a.GetReflection();
  const pb::Reflection* rb = b.GetReflection();
  if (!field->is_repeated()) {
    bool has_a = ra->HasField(a, field);
    bool has_b = rb->HasField(b, field);
    // Two unset fields are equal, but unset and explicitly set to the default are not where the
    // field tracks presence.
    if (!has_a || !has_b) return has_a == has_b;
    if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Nested messages compare by bytes, not by value: a NaN with the same bits inside them
      // matches, while a NaN held directly in a compared float field does not.
      return MessagesEqual(&ra->GetMessage(a, field), &rb->GetMessage(b, field));
    }
    // Variant equality compares floating point numerically: NaN != NaN, +0 == -0.
    return GetFieldValue(a, field) == GetFieldValue(b, field);
  }
  int n = ra->FieldSize(a, field);
  if (n != rb->FieldSize(b, field)) return false;
  for (int i = 0; i < n; ++i) {
    if (GetRepeatedFieldValue(a, field, i) != GetRepeatedFieldValue(b, field, i)) return false;
  }
  return true;
}

namespace {

// Depth-first walk over the type graph. `seen` is shared by the whole walk, so each type is
// examined once and recursive types end: a type whose only field is of its own type gives false.
bool LacksRequired(const pb::Descriptor* d, std::vector<const pb::Descriptor*>& seen) {
  // False here means "nothing new to learn", not a verdict on the type. A required field found
  // anywhere ends the whole walk with true, so an earlier visit cannot have hidden one.
  if (std::find(seen.begin(), seen.end(), d) != seen.end()) return false;
  seen.push_back(d);
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->is_required()) return true;
    if (f->message_type() != nullptr && LacksRequired(f->message_type(), seen)) return true;
  }
  return false;
}

}  // namespace

bool Schema::MayLackRequired(const Descriptor* type) {
  std::vector<const pb::Descriptor*> seen;
  return LacksRequired(type, seen);
}

// A quick one-sided test: true settles the matter, while false means "not known" and leaves the
// caller to compare bytes, as MessagesEqual does.
bool Schema::SurelyDiffer(const Message& a, const Message& b) {
  const pb::Reflection* ra = a.GetReflection();
  const pb::Reflection* rb = b.GetReflection();
  // Without unknown fields the bytes follow from the fields alone.
  if (!ra->GetUnknownFields(a).empty() || !rb->GetUnknownFields(b).empty()) return false;
  const pb::Descriptor* d = a.GetDescriptor();
  if (b.GetDescriptor() != d) return false;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->is_repeated()) {
      // Only the sizes are compared. [1, 2] against [1, 2, 3] gives true, but [1, 2] against [1,
      // 3] passes on without a verdict.
      if (ra->FieldSize(a, f) != rb->FieldSize(b, f)) return true;
      continue;
    }
    const bool has = ra->HasField(a, f);
    // Presence comes before value: a field that is set on one side alone is written on that side
    // alone. Fields unset on both sides add no bytes and are skipped next.
    if (has != rb->HasField(b, f)) return true;
    if (!has) continue;
    bool differ = false;
    switch (f->cpp_type()) {
      case FieldDescriptor::CPPTYPE_INT32: differ = ra->GetInt32(a, f) != rb->GetInt32(b, f); break;
      case FieldDescriptor::CPPTYPE_INT64: differ = ra->GetInt64(a, f) != rb->GetInt64(b, f); break;
      case FieldDescriptor::CPPTYPE_UINT32: differ = ra->GetUInt32(a, f) != rb->GetUInt32(b, f); break;
      case FieldDescriptor::CPPTYPE_UINT64: differ = ra->GetUInt64(a, f) != rb->GetUInt64(b, f); break;
      case FieldDescriptor::CPPTYPE_BOOL: differ = ra->GetBool(a, f) != rb->GetBool(b, f); break;
      case FieldDescriptor::CPPTYPE_ENUM: differ = ra->GetEnumValue(a, f) != rb->GetEnumValue(b, f); break;
      case FieldDescriptor::CPPTYPE_STRING: {
        // Scratch space for reflection, filled only when the string is not held as a std::string;
        // otherwise the stored string is referenced and no copy is made.
        std::string sa, sb;
        differ = ra->GetStringReference(a, f, &sa) != rb->GetStringReference(b, f, &sb);
        break;
      }
      // Unknown fields inside a nested message make only that nested answer false; the loop goes
      // on and another field may still settle it.
      case FieldDescriptor::CPPTYPE_MESSAGE: differ = SurelyDiffer(ra->GetMessage(a, f), rb->GetMessage(b, f)); break;
      default: break;  // floating point (NaN): left to the bytes
    }
    if (differ) return true;
  }
  return false;
}

// Equality of serialized bytes takes in unknown fields as well. There is no shortcut for the same
// pointer twice: both sides are serialised, and a failure on either counts as not equal.
bool Schema::MessagesEqual(const Message* a, const Message* b) {
  if (a == nullptr || b == nullptr) return a == b;
  std::string bytes_a, bytes_b;
  for (auto [m, bytes] : {std::pair{a, &bytes_a}, std::pair{b, &bytes_b}}) {
    if (!m->SerializeToString(bytes)) {
      VKD_LOG(OZN_ERROR, "VKD0205").put("Serialize object type %s failed", m->GetDescriptor()->full_name().c_str());
      return false;
    }
  }
  return bytes_a == bytes_b;
}

// Overwrites element di of the destination with element si of the source; the destination's size
// stays the same. Both messages must be of the type the field belongs to.
void Schema::UpdateRepeatedField(const Message& source, const FieldDescriptor* field, int si, int di,
                                 Message* destination) {
  const pb::Reflection* s = source.GetReflection();
  const pb::Reflection* d = destination->GetReflection();
  // Reflection does not accept indexes out of range, so both are tested before anything is
  // written. With three elements, 0 to 2 pass and 3 is refused.
  if (si < 0 || di < 0 || s->FieldSize(source, field) <= si || d->FieldSize(*destination, field) <= di) {
    VKD_LOG(OZN_ERROR, "VKD0208").put("Index provided in UpdateRepeatedField is greater than field size");
    return;
  }
  Message* dst = destination;
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: d->SetRepeatedInt32(dst, field, di, s->GetRepeatedInt32(source, field, si)); break;
    case FieldDescriptor::CPPTYPE_INT64: d->SetRepeatedInt64(dst, field, di, s->GetRepeatedInt64(source, field, si)); break;
    case FieldDescriptor::CPPTYPE_UINT32: d->SetRepeatedUInt32(dst, field, di, s->GetRepeatedUInt32(source, field, si)); break;
    case FieldDescriptor::CPPTYPE_UINT64: d->SetRepeatedUInt64(dst, field, di, s->GetRepeatedUInt64(source, field, si)); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: d->SetRepeatedDouble(dst, field, di, s->GetRepeatedDouble(source, field, si)); break;
    case FieldDescriptor::CPPTYPE_FLOAT: d->SetRepeatedFloat(dst, field, di, s->GetRepeatedFloat(source, field, si)); break;
    case FieldDescriptor::CPPTYPE_BOOL: d->SetRepeatedBool(dst, field, di, s->GetRepeatedBool(source, field, si)); break;
    case FieldDescriptor::CPPTYPE_ENUM:
      d->SetRepeatedEnumValue(dst, field, di, s->GetRepeatedEnumValue(source, field, si));
      break;
    case FieldDescriptor::CPPTYPE_STRING:
      d->SetRepeatedString(dst, field, di, s->GetRepeatedString(source, field, si));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      // CopyFrom clears the old element first, so it is replaced rather than merged with the new
      // one.
      d->MutableRepeatedMessage(dst, field, di)->CopyFrom(s->GetRepeatedMessage(source, field, si));
      break;
  }
}

void Schema::RemoveRepeatedField(const FieldDescriptor* field, int index, Message* message) {
  const pb::Reflection* r = message->GetReflection();
  int n = r->FieldSize(*message, field);
  if (index < 0 || index >= n) {
    VKD_LOG(OZN_ERROR, "VKD0208").put("Index provided in RemoveRepeatedField is greater than field size");
    return;
  }
  // Moving the element to the end by swaps keeps the others in order.
  for (int k = index + 1; k < n; ++k) r->SwapElements(message, field, k - 1, k);
  r->RemoveLast(message, field);
}

// Grows the destination by one element, placed at di; those from di on move up by one and keep
// their order.
void Schema::InsertRepeatedField(const Message& source, const FieldDescriptor* field, int si, int di,
                                 Message* destination) {
  const pb::Reflection* s = source.GetReflection();
  const pb::Reflection* d = destination->GetReflection();
  if (si < 0 || si >= s->FieldSize(source, field)) {
    VKD_LOG(OZN_ERROR, "VKD0208").put("Src index provided in InsertRepeatedField is greater than field size");
    return;
  }
  int n = d->FieldSize(*destination, field);
  // Unlike in UpdateRepeatedField, di may equal the size, which inserts at the end; an empty
  // destination thus accepts 0.
  if (di < 0 || di > n) {
    VKD_LOG(OZN_ERROR, "VKD0208").put("Dst index provided in InsertRepeatedField is greater than field size");
    return;
  }
  // A placeholder at the end, moved down to di, then overwritten.
  AppendRepeatedElement(source, field, si, destination);
  // n is the size before the append, so the new element sits at index n. Inserting x at 1 into [a,
  // b, c] starts from [a, b, c, x]; k = 2 gives [a, b, x, c] and k = 1 gives [a, x, b, c]. With di
  // equal to n no swap runs.
  for (int k = n - 1; k >= di; --k) d->SwapElements(destination, field, k, k + 1);
  UpdateRepeatedField(source, field, si, di, destination);
}

}  // namespace ozn::velkdb
