/*
 * Reads stored protobuf records of one type, keeps those that a where wrapper matches, and cuts
 * each to its selected fields. Open fixes the snapshot and key prefix in a cursor; Next then walks
 * the keys directly or, with a sort-by, goes through a list that Sort fills on the first call.
 * Both paths end in Select, which parses the body, matches it if asked and builds the mask.
 * Wrappers mirror the object's fields and carry operation messages at their leaves, so matching,
 * projection and the sort key search recurse through wrapper and object together.
 */
#include "store/server/selection.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <unordered_set>

#include "store/server/log.h"
#include "store/server/schema.h"
#include "store/server/statements.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"

namespace ozn::velkdb {

namespace pb = google::protobuf;
namespace opt = talvor::ozn::velkdb;

namespace {

// Accepts null because MatchMessage logs its value and object here, and either may be an absent
// sub-message. The returned pointer is into the descriptor's own string, so it stays valid after
// the call.
const char* TypeNameOf(const pb::Message* m) { return m ? m->GetDescriptor()->full_name().c_str() : "(null)"; }

bool IsKeyField(const pb::FieldDescriptor* field) { return field->options().GetExtension(opt::key); }

// Descending order swaps the operands instead of negating the result. Equal values then give false
// in both directions, which std::sort needs from its comparison.
bool Less(bool ascending, const FieldValue& a, const FieldValue& b) { return ascending ? a < b : b < a; }

}  // namespace

// Covers the same three fields as operator==, so equal objects hash alike. The different
// multipliers keep two equal strings, say the same body and op_msg, from cancelling each other out
// in the XOR.
size_t SelectedObjectHash::operator()(const SelectedObject& o) const {
  std::hash<std::string> h;
  return h(o.object_type) ^ (h(o.object_body) * 31) ^ (h(o.op_msg) * 131);
}

bool RecordVisibleIn(const Schema& schema, std::string_view key, VDbId vdb) {
  std::string code;
  // A key whose code cannot be read is handled like one with an empty code: it shows in the main
  // VDb and nowhere else.
  if (!GetKeyVDbSetCode(schema, key, code) || code.empty()) return vdb == kMainVDb;
  return VDbSetContains(code, vdb);
}

// Expects `body` without its value prefix. With `evaluate` false the caller vouches for the match
// and only parsing and projection happen. `out` may already be partly written when this returns
// false, so use it only after true.
bool ObjectSelector::Select(const std::string& type, const std::string& id, std::string_view body,
                            const Message* select, const Message& where_op, const Message& where_value,
                            bool evaluate, SelectedObject& out, std::unique_ptr<Message>* parsed) const {
  auto object = schema_.NewMessage(type);
  if (!object || !object->ParseFromArray(body.data(), static_cast<int>(body.size()))) {
    VKD_LOG(OZN_ERROR, "VKD0203").put("Unable to decode %s id %s", type.c_str(), id.c_str());
    return false;
  }
  if (evaluate && !MatchMessage(&where_op, &where_value, object.get(), object->GetDescriptor())) return false;
  out.object_type = type;
  if (SelectsWholeObject(select)) {
    // The stored body is the whole object: no second parse is needed, and
    // the mask is the same for every object of the type.
    if (whole_mask_type_ != type) {
      // The cached mask lives in mutable members, so even this const method writes to the
      // selector. The type name is stored after the mask is built, so a failed NewMessage leaves
      // the previous pair intact.
      auto mask = schema_.NewMessage(Schema::GetOpMsgTypeName(type));
      if (!mask) return false;
      // A null object is allowed here because ApplySelect returns from its whole-object branch
      // without touching it.
      ApplySelect(nullptr, nullptr, mask.get());
      whole_mask_ = mask->SerializeAsString();
      whole_mask_type_ = type;
    }
    out.object_body.assign(body.data(), body.size());
    out.op_msg = whole_mask_;
  } else {
    auto mask = schema_.NewMessage(Schema::GetOpMsgTypeName(type));
    if (!mask) return false;
    // Projection clears fields in place, so it works on a copy. The uncut object may go out
    // through `parsed`, and Sort needs it to read sort fields that the select leaves out.
    auto copy = std::unique_ptr<Message>(object->New());
    copy->CopyFrom(*object);
    ApplySelect(select, copy.get(), mask.get());
    out.object_body = copy->SerializeAsString();
    out.op_msg = mask->SerializeAsString();
  }
  // A mask with no field set serializes to an empty string. An object that has none of the
  // selected fields is therefore left out of the answer, even if its key field survived the cut.
  if (out.op_msg.empty()) return false;
  if (parsed) *parsed = std::move(object);
  return true;
}

namespace {

// Null stays null, which keeps "no select" and "no sort-by" distinct from empty messages.
std::unique_ptr<pb::Message> Copy(const pb::Message* message) {
  if (message == nullptr) return nullptr;
  std::unique_ptr<pb::Message> copy(message->New());
  copy->CopyFrom(*message);
  return copy;
}

}  // namespace

// Chooses the key range and copies the messages, but reads no records yet; the first Next does
// that. `cursor` is assigned only on success, so an error leaves the caller's pointer as it was.
Status ObjectSelector::Open(const Message* select, const Message& where_op, const Message& where_value,
                            const Message* sort_by, VDbId vdb, DbAccess::DbSnapshotPtr snapshot,
                            std::unique_ptr<Cursor>& cursor) const {
  const std::string type = where_value.GetDescriptor()->full_name();
  auto opened = std::make_unique<Cursor>();
  opened->selector_ = this;
  opened->vdb_ = vdb;
  opened->key_lookup_ = IsKeyLookup(where_op, where_value);
  // A key lookup narrows the prefix to one object key, while other statements walk the whole type.
  // Several records can still share the object prefix with different VDb sets, which is why the
  // cursor checks visibility on each.
  if (opened->key_lookup_) {
    const std::string key = schema_.GetObjectKey(where_value);
    if (key.empty()) return {Status::INVALID_ARGUMENT, "object id missing from value"};
    opened->prefix_ = EncodeObjectKey(schema_, type, key);
  } else {
    opened->prefix_ = EncodeTypePrefix(schema_, type);
    // A where wrapper with no field set matches everything. MatchMessage would also return true
    // for it, so the flag just saves the call per record.
    opened->match_all_ = SetFields(where_op).empty();
  }
  // Cursors opened with the same snapshot all answer from the same state of the database.
  opened->snapshot_ = snapshot ? std::move(snapshot) : db_.GetSnapshot();
  if (!opened->snapshot_) return LevelDbStatusText(DbStatus{DbStatus::NOT_OPEN, "database is not open"});
  opened->select_ = Copy(select);
  opened->where_op_ = Copy(&where_op);
  opened->where_value_ = Copy(&where_value);
  // A key lookup yields at most one object, so the sort-by is dropped and Next takes the direct
  // path.
  opened->sort_by_ = opened->key_lookup_ ? nullptr : Copy(sort_by);
  cursor = std::move(opened);
  return {};
}

Status ObjectSelector::SelectObjects(const Message* select, const Message& where_op, const Message& where_value,
                                     const Message* sort_by, VDbId vdb, std::vector<SelectedObject>& results) const {
  std::unique_ptr<Cursor> cursor;
  Status status = Open(select, where_op, where_value, sort_by, vdb, nullptr, cursor);
  if (!status.ok()) return status;
  // Moving from `object` is fine, as Select assigns all three of its fields again before Next
  // returns true.
  for (SelectedObject object; cursor->Next(object);) results.push_back(std::move(object));
  return {};
}

bool ObjectSelector::Cursor::Next(SelectedObject& out, std::string* id) {
  if (done_) return false;
  // A cursor waiting for its turn holds its snapshot, not a read position.
  if (!it_ && !sorted_) {
    // Sort releases the iterator when it is finished, so the condition above also tests sorted_.
    // Without that, each later call would open another iterator that nobody reads.
    it_ = selector_->db_.NewIterator(snapshot_);
    if (!it_) return false;
    it_->Seek(prefix_);
  }
  if (sort_by_ && !sorted_) Sort();
  const bool more = sort_by_ ? NextSorted(out, id) : NextInKeyOrder(out, id);
  if (!more) {
    // Once the answer is used up the cursor lets go of its snapshot and sort list, and done_ makes
    // later calls return before they could touch either.
    done_ = true;
    it_.reset();
    snapshot_.reset();
    order_.clear();
  }
  return more;
}

// The records under the prefix, from where the iterator stands; a key
// lookup takes the first visible record only.
bool ObjectSelector::Cursor::NextInKeyOrder(SelectedObject& out, std::string* id) {
  const Schema& schema = selector_->schema_;
  std::string record_type, record_id, body;
  // Keys come in order, so the first one without the prefix ends the range.
  for (; it_->Valid() && it_->key_view().substr(0, prefix_.size()) == prefix_; it_->Next()) {
    const std::string_view key = it_->key_view();
    if (key_lookup_) {
      if (!RecordVisibleIn(schema, key, vdb_)) continue;
      // Set before decoding and projection, so a lookup that fails at either step is over and does
      // not go on to another record.
      done_ = true;
      if (!DecodeObjectKey(schema, key, &record_type, &record_id, nullptr)) return false;
      StripValuePrefix(it_->value_view(), body);
      // No evaluation is needed: the prefix was built from the requested key, and EQUALS on that
      // key was the whole condition.
      const bool selected =
          selector_->Select(record_type, record_id, body, select_.get(), *where_op_, *where_value_, false, out, nullptr);
      if (selected && id) *id = record_id;
      return selected;
    }
    if (!DecodeObjectKey(schema, key, &record_type, &record_id, nullptr)) continue;
    if (!RecordVisibleIn(schema, key, vdb_)) continue;
    std::string_view stored = it_->value_view();
    // Drops the leading prefix byte without copying the body. The empty check matters because
    // remove_prefix(1) on an empty view is undefined.
    if (!stored.empty()) stored.remove_prefix(1);
    if (!selector_->Select(record_type, record_id, stored, select_.get(), *where_op_, *where_value_, !match_all_, out,
                           nullptr)) {
      continue;
    }
    if (id) *id = record_id;
    // Steps past the returned record so the next call resumes after it. This must follow Select,
    // since `stored` points into the iterator's current value.
    it_->Next();
    return true;
  }
  return false;
}

// Walks the whole range once and keeps sort keys and record keys, not bodies. Select runs here for
// the match and the parsed object; its projected output is thrown away and built again in
// NextSorted.
void ObjectSelector::Cursor::Sort() {
  sorted_ = true;
  const Schema& schema = selector_->schema_;
  std::string record_type, record_id;
  for (; it_->Valid() && it_->key_view().substr(0, prefix_.size()) == prefix_; it_->Next()) {
    const std::string_view key = it_->key_view();
    if (!DecodeObjectKey(schema, key, &record_type, &record_id, nullptr)) continue;
    if (!RecordVisibleIn(schema, key, vdb_)) continue;
    std::string_view stored = it_->value_view();
    if (!stored.empty()) stored.remove_prefix(1);
    SelectedObject selected;
    std::unique_ptr<Message> parsed;
    if (!selector_->Select(record_type, record_id, stored, select_.get(), *where_op_, *where_value_, !match_all_,
                           selected, &parsed)) {
      continue;
    }
    Sorted record;
    // The keys come from the uncut object, so a sort-by field need not be selected. The direction
    // depends on the sort-by wrapper and the type rather than on the object's values, so writing
    // it again for each record is harmless.
    selector_->GetSortKey(*sort_by_, parsed.get(), parsed->GetDescriptor(), true, record.primary, primary_ascending_);
    selector_->GetSortKey(*sort_by_, parsed.get(), parsed->GetDescriptor(), false, record.secondary,
                          secondary_ascending_);
    // Copied because the view is good only until the iterator moves.
    record.key.assign(key.data(), key.size());
    order_.push_back(std::move(record));
  }
  it_.reset();
  // Primary keys first, ties by the secondary key.
  std::sort(order_.begin(), order_.end(), [&](const Sorted& a, const Sorted& b) {
    if (a.primary == b.primary) return Less(secondary_ascending_, a.secondary, b.secondary);
    return Less(primary_ascending_, a.primary, b.primary);
  });
}

// In sort order; each object's body is read again from the snapshot when
// its turn comes.
bool ObjectSelector::Cursor::NextSorted(SelectedObject& out, std::string* id) {
  const Schema& schema = selector_->schema_;
  std::string record_type, record_id, value, body;
  for (; next_ < order_.size(); ++next_) {
    const std::string& key = order_[next_].key;
    value.clear();
    // Reads from the snapshot that Sort walked, so writes made since then cannot change or remove
    // the record between the two passes.
    if (!selector_->db_.Get(snapshot_, key, value).ok()) continue;
    if (!DecodeObjectKey(schema, key, &record_type, &record_id, nullptr)) continue;
    StripValuePrefix(value, body);
    // Evaluation is off because Sort already matched this record.
    if (!selector_->Select(record_type, record_id, body, select_.get(), *where_op_, *where_value_, false, out,
                           nullptr)) {
      continue;
    }
    if (id) *id = record_id;
    // The return skips the loop's own increment, so the position is advanced here; otherwise the
    // next call would give the same object again.
    ++next_;
    return true;
  }
  return false;
}

// Decides between reading one object key and walking the type. A second condition beside the key
// makes this false, and the statement is then answered by a scan that evaluates the wrapper in
// full.
bool ObjectSelector::IsKeyLookup(const Message& where_op, const Message& where_value) const {
  const auto fields = SetFields(where_op);
  if (fields.size() != 1) return false;
  const std::string key = schema_.GetKeyFieldName(where_value);
  if (key.empty() || fields[0]->name() != key) return false;
  const Message* sub = SubMessageOf(where_op, fields[0]);
  if (sub == nullptr) return false;
  // The key's operation may sit directly in the field or one level down under `self`; both forms
  // count as a lookup.
  if (!schema_.IsOpMsg(*sub)) {
    const pb::FieldDescriptor* self = sub->GetDescriptor()->FindFieldByName("self");
    sub = self ? SubMessageOf(*sub, self) : nullptr;
    if (sub == nullptr || !schema_.IsOpMsg(*sub)) return false;
  }
  return schema_.GetOperation(*sub) == kOpEquals;
}

// The set fields of the wrapper are joined by AND, and the first failure ends the check. `type` is
// passed separately because value and object can both be null, leaving no descriptor to ask.
bool ObjectSelector::MatchMessage(const Message* wrapper, const Message* value, const Message* object,
                                  const Descriptor* type) const {
  if (wrapper == nullptr) {
    VKD_LOG(OZN_ERROR, "VKD0002").put("opmsg is NULL");
    return false;
  }
  VKD_DEBUG().put("op/val/obj message type %s/%s/%s", TypeNameOf(wrapper), TypeNameOf(value), TypeNameOf(object));
  for (const pb::FieldDescriptor* f : SetFields(*wrapper)) {
    const Message* sub = SubMessageOf(*wrapper, f);
    if (sub == nullptr) {
      VKD_LOG(OZN_ERROR, "VKD0203").put("Unable to extract message field from the operation message");
      return false;
    }
    VKD_DEBUG().put("field %s msg type %s", f->name().c_str(), sub->GetDescriptor()->full_name().c_str());
    bool match;
    if (f->name() == "self") {
      match = MatchSelf(*sub, *wrapper, value, object, type);
    } else if (const pb::FieldDescriptor* x = type->FindFieldByName(f->name())) {
      match = MatchField(*sub, value, object, x);
    } else {
      VKD_LOG(OZN_ERROR, "VKD0207")
          .put("%s and %s mismatch: missing field %s", type->full_name().c_str(),
               wrapper->GetDescriptor()->full_name().c_str(), f->name().c_str());
      // A field neither message can have: only EQUALS holds.
      match = schema_.IsOpMsg(*sub) && schema_.GetOperation(*sub) == kOpEquals;
    }
    if (!match) return false;
  }
  return true;
}

// Absence is settled before any values are compared. EQUALS holds when both sides lack the field
// and fails when one does; IS_PRESENT ignores the value. Every other operation needs both sides,
// so NOT_EQUALS with 5 is false for an object without the field.
bool ObjectSelector::MatchField(const Message& operation, const Message* value, const Message* object,
                                const FieldDescriptor* field) const {
  if (!schema_.IsOpMsg(operation)) return MatchNestedField(operation, value, object, field);
  const int op = schema_.GetOperation(operation);
  const bool object_has = Schema::HasField(object, field);
  const bool value_has = Schema::HasField(value, field);
  if (op == kOpEquals) {
    if (!object_has) return !value_has;
    if (!value_has) return false;
  } else if (op == kOpIsPresent) {
    return object_has;
  }
  if (!object_has || !value_has) return false;
  return field->is_repeated() ? MatchRepeatedField(op, *value, *object, field)
                              : MatchSingularField(op, *value, *object, field);
}

// Handles EQUALS and NOT_EQUALS; any other operation is logged and matches nothing.
bool ObjectSelector::MatchSingularField(int op, const Message& value, const Message& object,
                                        const FieldDescriptor* field) const {
  if (op == kOpEquals) return Schema::FieldEquals(field, value, object);
  if (op == kOpNotEquals) return !Schema::FieldEquals(field, value, object);
  VKD_LOG(OZN_ERROR, "VKD0207")
      .put("Unsupported op %d for singular field %s in message %s", op, field->name().c_str(),
           object.GetDescriptor()->full_name().c_str());
  return false;
}

bool ObjectSelector::MatchRepeatedField(int op, const Message& value, const Message& object,
                                        const FieldDescriptor* field) const {
  const int nv = value.GetReflection()->FieldSize(value, field);
  const int no = object.GetReflection()->FieldSize(object, field);
  if (op == kOpContainsAll && nv > no) return false;
  if (op != kOpEquals && op != kOpContainsOne && op != kOpContainsAll && op != kOpNotEquals) {
    VKD_LOG(OZN_ERROR, "VKD0207")
        .put("Unsupported op %d for repeated field %s in message %s", op, field->name().c_str(),
             object.GetDescriptor()->full_name().c_str());
    return false;
  }
  // Equality goes by position: [1, 2] and [2, 1] differ. Unequal lengths settle the result before
  // the loop reads an element, so no index runs past the shorter list.
  if (op == kOpEquals || op == kOpNotEquals) {
    bool equal = nv == no;
    for (int i = 0; equal && i < nv; ++i) {
      equal = Schema::GetRepeatedFieldValue(value, field, i) == Schema::GetRepeatedFieldValue(object, field, i);
    }
    return op == kOpEquals ? equal : !equal;
  }
  // For the containment operations order does not matter. With object [1, 2, 3] and value [2, 9],
  // CONTAINS_ONE returns true at 2, while CONTAINS_ALL returns false at 9.
  std::unordered_set<FieldValue> present;
  for (int i = 0; i < no; ++i) present.insert(Schema::GetRepeatedFieldValue(object, field, i));
  for (int i = 0; i < nv; ++i) {
    const bool found = present.count(Schema::GetRepeatedFieldValue(value, field, i)) != 0;
    if (op == kOpContainsOne && found) return true;
    if (op == kOpContainsAll && !found) return false;
  }
  // Getting here means CONTAINS_ALL missed nothing, or CONTAINS_ONE found nothing.
  return op == kOpContainsAll;
}

// Compares whole messages, with null standing for an absent one. Unlike MatchField, NOT_EQUALS is
// true here when exactly one side is absent.
bool ObjectSelector::MatchSelf(const Message& self, const Message& wrapper, const Message* value,
                               const Message* object, const Descriptor* type) const {
  if (!schema_.IsOpMsg(self)) {
    VKD_LOG(OZN_ERROR, "VKD0207")
        .put("%s self field is %s, not OpMsg", wrapper.GetDescriptor()->full_name().c_str(),
             self.GetDescriptor()->full_name().c_str());
    return false;
  }
  const int op = schema_.GetOperation(self);
  switch (op) {
    case kOpIsPresent:
      return object != nullptr;
    case kOpEquals:
      if (object == nullptr) return value == nullptr;
      return value != nullptr && Schema::MessagesEqual(value, object);
    case kOpNotEquals:
      if (object == nullptr) return value != nullptr;
      return value == nullptr || !Schema::MessagesEqual(value, object);
    default:
      VKD_LOG(OZN_ERROR, "VKD0207").put("Unsupported op %d for message %s", op, type->full_name().c_str());
      return false;
  }
}

bool ObjectSelector::MatchNestedField(const Message& wrapper, const Message* value, const Message* object,
                                      const FieldDescriptor* field) const {
  if (!field->is_repeated()) {
    if (field->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      VKD_LOG(OZN_ERROR, "VKD0207")
          .put("op msg %s is nested, cannot apply on field %s", wrapper.GetDescriptor()->full_name().c_str(),
               field->name().c_str());
      return false;
    }
    // An absent sub-message goes down as null, so that a `self` operation below can tell it from
    // one that is present but empty.
    const Message* value_sub = Schema::HasField(value, field) ? SubMessageOf(*value, field) : nullptr;
    const Message* object_sub = Schema::HasField(object, field) ? SubMessageOf(*object, field) : nullptr;
    return MatchMessage(&wrapper, value_sub, object_sub, field->message_type());
  }
  // A repeated field has no single sub-message to descend into. The one accepted form is a lone
  // `self` operation, which is unwrapped and applied to the list as a whole.
  const auto fields = SetFields(wrapper);
  if (fields.size() == 1 && fields[0]->name() == "self") {
    const Message* self = SubMessageOf(wrapper, fields[0]);
    if (self != nullptr && schema_.IsOpMsg(*self)) return MatchField(*self, value, object, field);
  }
  VKD_LOG(OZN_ERROR, "VKD0207").put("Repeated field query only support self op msg");
  return false;
}

// One `self` outweighs any other fields named beside it. A select that is present but has no field
// set is not whole: it marks nothing, and Select then drops the object.
bool ObjectSelector::SelectsWholeObject(const Message* select) {
  if (select == nullptr) return true;
  for (const pb::FieldDescriptor* f : SetFields(*select)) {
    if (f->name() == "self") return true;
  }
  return false;
}

void ObjectSelector::ApplySelect(const Message* select, Message* object, Message* mask) const {
  if (SelectsWholeObject(select)) {
    const pb::FieldDescriptor* self = mask->GetDescriptor()->FindFieldByName("self");
    if (self != nullptr) schema_.SetOperation(self, kOpSet, mask);
    return;
  }
  ProjectSelectedFields(*select, kOpSet, object, mask);
}

// Walks the fields the object has, so a selected but absent field gets no mark. With key `id`,
// selecting `name` from {id, name, note} leaves {id, name} and marks `name` alone. `mask` must be
// of the same message type as `select`, because fields looked up in one are set on the other.
bool ObjectSelector::ProjectSelectedFields(const Message& select, int mark, Message* object, Message* mask) const {
  bool any = false;
  const pb::Reflection* r = object->GetReflection();
  for (const pb::FieldDescriptor* f : SetFields(*object)) {
    const pb::FieldDescriptor* g = select.GetDescriptor()->FindFieldByName(f->name());
    const bool selected = g != nullptr && Schema::HasField(&select, g);
    const bool key = IsKeyField(f);
    if (!selected) {
      if (!key) r->ClearField(object, f);
      continue;
    }
    const Message* sub = SubMessageOf(select, g);
    // Descends only when the select names parts of a singular sub-message. In the remaining cases
    // the field is kept and marked as a unit.
    if (sub != nullptr && !schema_.IsOpMsg(*sub) && !g->is_repeated() && !SelectsWholeObject(sub) &&
        f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated()) {
      Message* object_sub = r->MutableMessage(object, f);
      Message* mask_sub = mask->GetReflection()->MutableMessage(mask, g);
      if (ProjectSelectedFields(*sub, mark, object_sub, mask_sub)) {
        any = true;
      } else {
        // MutableMessage above has already made the sub-mask present. Left in place, an empty one
        // would still serialize to some bytes and get past the empty-mask check in Select.
        mask->GetReflection()->ClearField(mask, g);
      }
      continue;
    }
    schema_.SetOperation(g, mark, mask);
    any = true;
  }
  return any;
}

// Has to make the same choices as ProjectSelectedFields, so change the two together. After a false
// result `marked` may hold part of the list and should not be used.
bool ObjectSelector::KeepsWhole(const Message& select, const Message& object,
                                std::vector<const FieldDescriptor*>& marked) const {
  marked.clear();
  for (const pb::FieldDescriptor* f : SetFields(object)) {
    const pb::FieldDescriptor* g = select.GetDescriptor()->FindFieldByName(f->name());
    if (g == nullptr || !Schema::HasField(&select, g)) {
      // Projection keeps an unselected key field without marking it, so it does not stop the
      // object from being whole.
      if (!IsKeyField(f)) return false;
      continue;
    }
    const Message* sub = SubMessageOf(select, g);
    // Any partial selection of a sub-message gives false, without looking whether the cut would
    // really remove something.
    if (sub != nullptr && !schema_.IsOpMsg(*sub) && !g->is_repeated() && !SelectsWholeObject(sub) &&
        f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated()) {
      return false;
    }
    marked.push_back(g);
  }
  return true;
}

// Searches the sort-by wrapper depth first for the first operation of the asked rank, primary or
// secondary. `ascending` is written only when such an operation is found, so otherwise the
// caller's value stands.
bool ObjectSelector::GetSortKey(const Message& sort_by, const Message* object, const Descriptor* type, bool primary,
                                FieldValue& key, bool& ascending) const {
  const auto fields = SetFields(sort_by);
  if (fields.empty()) {
    key = int32_t{0};
    return true;
  }
  // An absent sub-message sorts as its defaults.
  std::unique_ptr<Message> empty;
  if (object == nullptr) {
    // `empty` is declared outside this block because it owns the message that `object` points to
    // for the rest of the call.
    empty = schema_.NewMessage(type->full_name());
    object = empty.get();
  }
  for (const pb::FieldDescriptor* f : fields) {
    const Message* sub = SubMessageOf(sort_by, f);
    if (sub == nullptr) continue;
    const pb::FieldDescriptor* x = f->name() == "self" ? nullptr : type->FindFieldByName(f->name());
    if (schema_.IsOpMsg(*sub)) {
      const int op = schema_.GetOperation(*sub);
      const bool sought = primary ? (op == kOpAscending || op == kOpDescending)
                                  : (op == kOpSecondaryAscending || op == kOpSecondaryDescending);
      if (!sought) continue;
      if (f->name() != "self" && x == nullptr) continue;
      ascending = op == kOpAscending || op == kOpSecondaryAscending;
      VKD_DEBUG().put("Sort by %s field %s", primary ? "primary" : "secondary", f->name().c_str());
      if (x == nullptr) {
        // Sorting by `self` uses the message's one-line text form as the key.
        key = object ? object->ShortDebugString() : std::string();
      } else if (object != nullptr) {
        key = Schema::GetFieldValue(*object, x);
      } else {
        key = int32_t{0};
      }
      return true;
    }
    if (x == nullptr || x->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const Message* object_sub = object ? SubMessageOf(*object, x) : nullptr;
    if (GetSortKey(*sub, object_sub, x->message_type(), primary, key, ascending)) return true;
  }
  // Without an operation of this rank every record gets the same zero key. Sort ignores the result
  // and relies on this: the records tie, and the other key decides.
  key = int32_t{0};
  return false;
}

}  // namespace ozn::velkdb
