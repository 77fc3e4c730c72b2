/*
 * Applies an operation message to a parsed protobuf object by walking the operation's set fields
 * and editing the target field of the same name. ApplyOpMsg passes a mark to ApplySelfOp or
 * ApplyFieldOp, which picks the singular, repeated or nested handler; the nested one calls
 * ApplyOpMsg again a level down. PatchRun does this for a run of patches, but keeps an index per
 * list so that further removals need no new scan, and hands other marks back to ApplyOpMsg. Settle
 * must run before the object is read, since removed elements may stay in its lists until then.
 */
#include "store/server/patch.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/server/log.h"
#include "store/server/schema.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"

namespace ozn::velkdb {

namespace pb = google::protobuf;
namespace opt = talvor::ozn::velkdb;

namespace {

Status Invalid(std::string text) { return {Status::INVALID_ARGUMENT, std::move(text)}; }

// Rejections that are also logged.
__attribute__((format(printf, 2, 3))) Status Rejected(const char* tag, const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  // The first vsnprintf only measures the text and uses up its argument list, so the second needs
  // a copy taken beforehand.
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(size > 0 ? size : 0, '\0');
  // The extra byte is the string's own terminator. If measuring failed, the text is empty and just
  // that terminator is written.
  std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  OZN_LOG(::ozn::OZN_ERROR).tag(tag).put("%s", text.c_str());
  return Invalid(std::move(text));
}

const char* TypeName(const Message& m) { return m.GetDescriptor()->full_name().c_str(); }

// Copies the value without asking whether the source has it set; ApplySingularFieldOp checks that
// first. Both messages must share the descriptor that `field` belongs to, as reflection works on
// no other.
void CopySingular(const Message& source, const FieldDescriptor* field, Message* target) {
  const pb::Reflection* s = source.GetReflection();
  const pb::Reflection* t = target->GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: t->SetInt32(target, field, s->GetInt32(source, field)); break;
    case FieldDescriptor::CPPTYPE_INT64: t->SetInt64(target, field, s->GetInt64(source, field)); break;
    case FieldDescriptor::CPPTYPE_UINT32: t->SetUInt32(target, field, s->GetUInt32(source, field)); break;
    case FieldDescriptor::CPPTYPE_UINT64: t->SetUInt64(target, field, s->GetUInt64(source, field)); break;
    case FieldDescriptor::CPPTYPE_DOUBLE: t->SetDouble(target, field, s->GetDouble(source, field)); break;
    case FieldDescriptor::CPPTYPE_FLOAT: t->SetFloat(target, field, s->GetFloat(source, field)); break;
    case FieldDescriptor::CPPTYPE_BOOL: t->SetBool(target, field, s->GetBool(source, field)); break;
    case FieldDescriptor::CPPTYPE_ENUM: t->SetEnumValue(target, field, s->GetEnumValue(source, field)); break;
    case FieldDescriptor::CPPTYPE_STRING: t->SetString(target, field, s->GetString(source, field)); break;
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      // MutableMessage creates the submessage when it is absent, so copying an empty message still
      // leaves the field present.
      Message* sub = t->MutableMessage(target, field);
      sub->Clear();
      sub->CopyFrom(s->GetMessage(source, field));
      break;
    }
  }
}

}  // namespace

// Fields are matched by name, not by number, so the wrapper and the object type need only agree on
// names. The same `value` goes down with each field, and the field handlers pick their operand out
// of it.
Status ApplyOpMsg(const Schema& schema, const Message& op_msg, const Message* value, Message* target,
                  Message* parent, const FieldDescriptor* parent_field) {
  const pb::Reflection* r = op_msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(op_msg, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
      return Rejected("errorCode:VKD0203", "Unable to extract message field from the operation message");
    }
    VKD_DEBUG().put("field %s msg type %s", f->name().c_str(), f->message_type()->full_name().c_str());
    // ListFields reports a repeated field only when it has elements, so index 0 exists.
    const Message& sub = f->is_repeated() ? r->GetRepeatedMessage(op_msg, f, 0) : r->GetMessage(op_msg, f);
    if (f->name() == "self") {
      if (!schema.IsOpMsg(sub)) {
        return Rejected("errorCode:VKD0207", "%s self field is %s, not OpMsg", TypeName(op_msg),
                        f->message_type()->full_name().c_str());
      }
      return ApplySelfOp(schema, sub, value, target, parent, parent_field);
    }
    const FieldDescriptor* field = target->GetDescriptor()->FindFieldByName(f->name());
    if (field == nullptr) {
      return Rejected("errorCode:VKD0207", "%s and %s mismatch: missing field %s", TypeName(*target), TypeName(op_msg),
                      f->name().c_str());
    }
    // A null parent means the top level, where changing the key would give the object another
    // identity. Inside a submessage a field with the key option may be patched.
    if (parent == nullptr && field->options().GetExtension(opt::key)) {
      return Rejected("errorCode:VKD0207", "Cannot patch key field %s of type %s", field->name().c_str(), TypeName(*target));
    }
    Status status = ApplyFieldOp(schema, sub, value, target, field);
    if (!status.ok()) return status;
  }
  return {};
}

// Acts on the whole message instead of one of its fields. For a submessage, `target` is the one
// held in `parent_field` of `parent`.
Status ApplySelfOp(const Schema& schema, const Message& self, const Message* value, Message* target,
                   Message* parent, const FieldDescriptor* parent_field) {
  int op = schema.GetOperation(self);
  // Setting from no operand means clearing. At the top level this turns into the rejection below,
  // so an object cannot be emptied by a SET without a value.
  if (op == opt::OpMsg::SET && value == nullptr) op = opt::OpMsg::CLEAR;
  if (op == opt::OpMsg::SET) {
    target->CopyFrom(*value);
    return {};
  }
  if (op == opt::OpMsg::CLEAR) {
    if (parent == nullptr) return Rejected("errorCode:VKD0207", "Cannot clear top level message %s", TypeName(*target));
    // Cleared through the parent so that the field reads as unset, not as a present but empty
    // message. ApplyNestedOpMsg made it present just before, and `target` must not be used after
    // this.
    parent->GetReflection()->ClearField(parent, parent_field);
    return {};
  }
  return Rejected("errorCode:VKD0207", "Invalid operation %d for msg type %s", op, TypeName(*target));
}

Status ApplyFieldOp(const Schema& schema, const Message& op, const Message* value, Message* target,
                    const FieldDescriptor* field) {
  if (!schema.IsOpMsg(op)) return ApplyNestedOpMsg(schema, op, value, target, field);
  if (field->is_repeated()) return ApplyRepeatedFieldOp(schema, op, value, target, field);
  return ApplySingularFieldOp(schema, op, value, target, field);
}

// SET takes the operand from the same field of `value`; if the value leaves that field unset, SET
// clears the target's field as CLEAR does. List operations such as APPEND are rejected here.
Status ApplySingularFieldOp(const Schema& schema, const Message& op, const Message* value, Message* target,
                            const FieldDescriptor* field) {
  int operation = schema.GetOperation(op);
  if (operation == opt::OpMsg::SET && Schema::HasField(value, field)) {
    CopySingular(*value, field, target);
  } else if (operation == opt::OpMsg::SET || operation == opt::OpMsg::CLEAR) {
    target->GetReflection()->ClearField(target, field);
  } else {
    return Rejected("errorCode:VKD0207", "Invalid operation %d on field %s in message %s", operation, field->name().c_str(),
                    TypeName(*target));
  }
  return {};
}

Status ApplyNestedOpMsg(const Schema& schema, const Message& wrapper, const Message* value, Message* target,
                        const FieldDescriptor* field) {
  if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
    return Rejected("errorCode:VKD0207", "op msg %s is nested, cannot apply on field %s", TypeName(wrapper),
                    field->name().c_str());
  }
  if (!field->is_repeated()) {
    // The submessage comes into being before its patch is applied, so a wrapper that marks one
    // inner field of an absent submessage builds it up from empty.
    Message* sub = target->GetReflection()->MutableMessage(target, field);
    // With no operand for the submessage, null goes down, and a `self` SET inside the wrapper then
    // acts as CLEAR.
    const Message* sub_value =
        Schema::HasField(value, field) ? &value->GetReflection()->GetMessage(*value, field) : nullptr;
    return ApplyOpMsg(schema, wrapper, sub_value, sub, target, field);
  }
  const Message* self = schema.GetSelfField(wrapper);
  if (self == nullptr) return Rejected("errorCode:VKD0207", "Repeated field patch only supports self op msg");
  std::vector<const FieldDescriptor*> set;
  // A list has no single element that inner marks could refer to, so `self` must be the wrapper's
  // one set field; any mark beside it is refused instead of being ignored.
  wrapper.GetReflection()->ListFields(wrapper, &set);
  if (set.size() != 1) return Rejected("errorCode:VKD0207", "Repeated field patch must contain exactly one op msg");
  return ApplyRepeatedFieldOp(schema, *self, value, target, field);
}

// Here n is the length of the target's list and m the number of operand elements. INSERT and
// UPDATE check index and operand before they touch the list, so these rejections leave it as it
// was.
Status ApplyRepeatedFieldOp(const Schema& schema, const Message& op, const Message* value, Message* target,
                            const FieldDescriptor* field) {
  const pb::Reflection* t = target->GetReflection();
  int n = t->FieldSize(*target, field);
  int m = value == nullptr ? 0 : value->GetReflection()->FieldSize(*value, field);
  int index = schema.GetIndex(op);
  switch (schema.GetOperation(op)) {
    case opt::OpMsg::SET:
      t->ClearField(target, field);
      // The list was emptied first, so a SET without operand elements leaves it empty.
      if (m >= 1) Schema::AppendRepeatedField(*value, field, target);
      break;
    case opt::OpMsg::CLEAR:
      t->ClearField(target, field);
      break;
    case opt::OpMsg::INSERT:
      if (index < 0) return Invalid("Missing index in OpMsg");
      if (m != 1) return Invalid("Value must contain exactly 1 element");
      // An index equal to n is allowed and adds at the end: with 3 elements, 3 is accepted and 4
      // refused.
      if (index > n) return Invalid("Index provided is greater than one beyond the last item in the repeated field");
      Schema::InsertRepeatedField(*value, field, 0, index, target);
      break;
    case opt::OpMsg::APPEND:
      if (m > 0) Schema::AppendRepeatedField(*value, field, target);
      break;
    case opt::OpMsg::REMOVE:
      if (!Schema::HasField(value, field)) return Invalid("Value to be removed not provided");
      RemoveRepeatedFieldValues(schema, target, *value, field);
      break;
    case opt::OpMsg::UPDATE:
      if (index < 0) return Invalid("Missing index in OpMsg");
      if (m != 1) return Invalid("Value must contain exactly 1 element");
      // UPDATE needs an existing element, so with 3 elements the last index accepted is 2.
      if (index >= n) return Invalid("Index provided is greater than the size of the repeated field");
      Schema::UpdateRepeatedField(*value, field, 0, index, target);
      break;
    default:
      break;
  }
  return {};
}

// Removes one target element per operand element, not every match: from [a, b, a], the operand [a]
// leaves [b, a] and [a, a] leaves [b].
void RemoveRepeatedFieldValues(const Schema&, Message* target, const Message& value,
                               const FieldDescriptor* field) {
  const pb::Reflection* t = target->GetReflection();
  int m = value.GetReflection()->FieldSize(value, field);
  // Message elements are compared by their bytes; most are told apart by a
  // field first, unless serialising them also reports what they lack.
  const bool quick = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
                     !Schema::MayLackRequired(field->message_type());
  for (int j = 0; j < m; ++j) {
    FieldValue wanted = Schema::GetRepeatedFieldValue(value, field, j);
    const Message* wanted_element = quick ? &value.GetReflection()->GetRepeatedMessage(value, field, j) : nullptr;
    // Read again for each operand, because the removal before may have shortened the list.
    int n = t->FieldSize(*target, field);
    for (int k = 0; k < n; ++k) {
      if (wanted_element != nullptr &&
          Schema::SurelyDiffer(*wanted_element, t->GetRepeatedMessage(*target, field, k))) {
        continue;
      }
      if (Schema::GetRepeatedFieldValue(*target, field, k) == wanted) {
        Schema::RemoveRepeatedField(field, k, target);
        // Stopping here keeps to one removal per operand, and k and n no longer fit the shortened
        // list.
        break;
      }
    }
  }
}

// The index of one list. Positions count the removed elements too, as those stay in the object
// until Settle, so a position keeps its meaning while patches go on. `live` counts the elements
// not yet removed, and these tables are filled only once `indexed` is set.
struct PatchRun::List {
  struct Chain {
    int head;
    int tail;
  };
  // Positions of equal elements, ascending through `next`, by what REMOVE
  // compares; a NaN equals nothing and is left out.
  std::unordered_map<FieldValue, Chain> chains;
  // For [a, b, a] the chain of a has head 0 and tail 2, that of b has 1 and 1, and `next` is [2,
  // -1, -1].
  std::vector<int> next;
  std::vector<bool> removed;
  int live = 0;
  bool indexed = false;
  // A lone REMOVE of one element is cheaper as a scan than as an index.
  bool scanned = false;
  // Message elements that cannot lack a required field: their bytes need
  // no check first.
  bool complete = false;

  // Gives the key under which an element is indexed and looked up. Both sides must go through this
  // method, or equal elements could get different keys.
  FieldValue Element(const Message& m, const FieldDescriptor* field, int k) const {
    if (complete) return m.GetReflection()->GetRepeatedMessage(m, field, k).SerializePartialAsString();
    return Schema::GetRepeatedFieldValue(m, field, k);
  }

  // Positions must come in order and without gaps, since `next` and `removed` grow by one entry
  // per call and are read by position.
  void Link(FieldValue element, int position) {
    next.push_back(-1);
    removed.push_back(false);
    ++live;
    // Such an element still counts as live and keeps its entries, but no REMOVE can find it.
    if (!(element == element)) return;
    auto [it, fresh] = chains.try_emplace(std::move(element), Chain{position, position});
    if (!fresh) {
      // Adding at the tail keeps the head the earliest equal element, which is the one a plain
      // scan would remove.
      next[it->second.tail] = position;
      it->second.tail = position;
    }
  }
};

PatchRun::PatchRun(const Schema& schema, Message* object) : schema_(schema), object_(object) {}

// Defined here because List is complete only in this file. Destruction does not settle, so the
// caller must call Settle before using the object.
PatchRun::~PatchRun() = default;

Status PatchRun::Apply(const Message& op_msg, const Message* value) {
  int operation = 0;
  const FieldDescriptor* field = ListEdit(op_msg, &operation);
  // A REMOVE without an operand is left to ApplyOpMsg, which reports the missing value. An APPEND
  // without one is accepted and changes nothing.
  if (field != nullptr && (operation == opt::OpMsg::APPEND || Schema::HasField(value, field))) {
    std::unique_ptr<List>& list = lists_[field];
    if (!list) {
      list = std::make_unique<List>();
      list->complete = field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE &&
                       !Schema::MayLackRequired(field->message_type());
    }
    if (operation == opt::OpMsg::REMOVE) {
      Remove(*list, field, *value);
    } else if (Schema::HasField(value, field)) {
      const pb::Reflection* r = object_->GetReflection();
      int n = r->FieldSize(*object_, field);
      Schema::AppendRepeatedField(*value, field, object_);
      // New elements go behind the marked ones, so older positions stay valid. Without an index
      // there is nothing to link, as Remove will later index the whole list.
      for (int end = r->FieldSize(*object_, field); list->indexed && n < end; ++n) {
        list->Link(list->Element(*object_, field, n), n);
      }
    }
    return {};
  }
  // Any other mark sees the fields it names as the patches before left them.
  std::vector<const FieldDescriptor*> fields;
  op_msg.GetReflection()->ListFields(op_msg, &fields);
  for (const FieldDescriptor* f : fields) {
    if (f->name() == "self") {
      // A `self` mark concerns the whole object, so every pending list must be brought up to date
      // first.
      Settle();
      break;
    }
    if (const FieldDescriptor* marked = object_->GetDescriptor()->FindFieldByName(f->name())) Settle(marked);
  }
  return ApplyOpMsg(schema_, op_msg, value, object_, nullptr, nullptr);
}

// Mirrors the checks of ApplyFieldOp and ApplyNestedOpMsg without reporting errors: a patch that
// would be rejected there yields null here and then gets its error from ApplyOpMsg. Key fields are
// left out for the same reason.
const FieldDescriptor* PatchRun::ListEdit(const Message& op_msg, int* operation) const {
  const pb::Reflection* r = op_msg.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  r->ListFields(op_msg, &fields);
  if (fields.size() != 1) return nullptr;
  const FieldDescriptor* f = fields.front();
  if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || f->name() == "self") return nullptr;
  const FieldDescriptor* field = object_->GetDescriptor()->FindFieldByName(f->name());
  if (field == nullptr || !field->is_repeated() || field->options().GetExtension(opt::key)) return nullptr;
  const Message* op = f->is_repeated() ? &r->GetRepeatedMessage(op_msg, f, 0) : &r->GetMessage(op_msg, f);
  if (!schema_.IsOpMsg(*op)) {
    // A list of messages is marked through the nested wrapper's `self` alone.
    if (field->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return nullptr;
    std::vector<const FieldDescriptor*> set;
    op->GetReflection()->ListFields(*op, &set);
    if (set.size() != 1) return nullptr;
    op = schema_.GetSelfField(*op);
    if (op == nullptr) return nullptr;
  }
  *operation = schema_.GetOperation(*op);
  return *operation == opt::OpMsg::APPEND || *operation == opt::OpMsg::REMOVE ? field : nullptr;
}

void PatchRun::Remove(List& list, const FieldDescriptor* field, const Message& value) {
  const int m = value.GetReflection()->FieldSize(value, field);
  if (!list.indexed) {
    // The first REMOVE of a single element scans the list and takes the element out at once. The
    // next REMOVE of that field, or one with several elements, builds the index.
    if (!list.scanned && m == 1) {
      RemoveRepeatedFieldValues(schema_, object_, value, field);
      list.scanned = true;
      return;
    }
    const int n = object_->GetReflection()->FieldSize(*object_, field);
    list.next.reserve(n);
    list.removed.reserve(n);
    list.chains.reserve(n);
    for (int k = 0; k < n; ++k) list.Link(list.Element(*object_, field, k), k);
    list.indexed = true;
  }
  for (int j = 0; j < m; ++j) {
    auto it = list.chains.find(list.Element(value, field, j));
    if (it == list.chains.end()) continue;
    const int k = it->second.head;
    // In [a, b, a], the first removal of a marks position 0 and moves the head to 2. The second
    // finds no successor there, marks 2 and drops the chain, so a third finds nothing.
    if (list.next[k] < 0) {
      list.chains.erase(it);
    } else {
      it->second.head = list.next[k];
    }
    list.removed[k] = true;
    --list.live;
  }
  // Settle destroys the list's entry, so `list` must not be used after this call.
  if (list.live == 0) Settle(field);
}

void PatchRun::Settle(const FieldDescriptor* field) {
  auto it = lists_.find(field);
  if (it == lists_.end()) return;
  const List& list = *it->second;
  const pb::Reflection* r = object_->GetReflection();
  const int n = r->FieldSize(*object_, field);
  if (list.indexed && list.live < n) {
    // One pass moves the kept elements down in order; the marked ones end
    // up behind them.
    int kept = 0;
    // If positions 0 and 2 of [a, b, c, d] are marked, the swaps give [b, a, c, d] and then [b, d,
    // c, a]; dropping the last two leaves [b, d].
    for (int k = 0; k < n; ++k) {
      if (list.removed[k]) continue;
      if (kept != k) r->SwapElements(object_, field, kept, k);
      ++kept;
    }
    for (int k = kept; k < n; ++k) r->RemoveLast(object_, field);
  }
  lists_.erase(it);
}

// Each call erases the entry it was given, so the loop ends when no list is pending.
void PatchRun::Settle() {
  while (!lists_.empty()) Settle(lists_.begin()->first);
}

// The new operation is the last element of `field`, so marks recorded earlier in the same message
// keep their place.
void AddRepeatedFieldOperation(const Schema& schema, const FieldDescriptor* field, int operation, uint32_t index,
                               Message* op_msg) {
  if (!field->is_repeated()) {
    VKD_LOG(OZN_ERROR, "VKD0208").put("Provided field is not a repeated field");
    return;
  }
  const pb::Reflection* r = op_msg->GetReflection();
  int before = r->FieldSize(*op_msg, field);
  schema.SetOperation(field, operation, op_msg);
  int n = r->FieldSize(*op_msg, field);
  // An unchanged size means SetOperation added nothing, and reaching for the last element would
  // then hit an older operation or none at all.
  if (n == before) return;  // the operation is unknown to the loaded schema
  Message* element = r->MutableRepeatedMessage(op_msg, field, n - 1);
  // In a nested wrapper the index belongs on the OpMsg inside `self`, not on the wrapper element.
  if (!schema.IsOpMsg(*element)) {
    const FieldDescriptor* self = element->GetDescriptor()->FindFieldByName("self");
    if (self == nullptr || self->is_repeated()) return;
    element = element->GetReflection()->MutableMessage(element, self);
  }
  schema.SetIndex(element, index);
}

}  // namespace ozn::velkdb
