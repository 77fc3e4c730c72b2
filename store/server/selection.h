// Answering one statement of one object type: the type's objects visible in
// one VDb that the where wrapper matches, cut down to what the select names
// (with a mask wrapper that marks what was kept), in sort-by order when one
// is given.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message.h>

#include "store/server/codec.h"
#include "store/server/db_access.h"
#include "store/server/field_value.h"
#include "store/server/object.h"

namespace ozn::velkdb {

class Schema;

struct SelectedObject {
  std::string object_type;
  std::string object_body;
  // Serialized wrapper marking the selected paths.
  std::string op_msg;

  bool operator==(const SelectedObject& other) const {
    return object_type == other.object_type && object_body == other.object_body && op_msg == other.op_msg;
  }
};

struct SelectedObjectHash {
  size_t operator()(const SelectedObject& o) const;
};

// True when a record key belongs to `vdb`: no VDb-set code means VDb 1 alone.
bool RecordVisibleIn(const Schema& schema, std::string_view key, VDbId vdb);

class ObjectSelector {
 public:
  using Message = google::protobuf::Message;
  using Descriptor = google::protobuf::Descriptor;
  using FieldDescriptor = google::protobuf::FieldDescriptor;

  // One statement's answer, read from one snapshot as it is taken: in key
  // order, object by object; with a sort-by, every match is found first,
  // but only its record key and sort keys are held until its turn. Lives
  // no longer than its selector.
  class Cursor {
   public:
    // The next selected object and its id; false once none is left.
    bool Next(SelectedObject& out, std::string* id = nullptr);

   private:
    friend class ObjectSelector;
    struct Sorted {
      FieldValue primary;
      FieldValue secondary;
      std::string key;
    };
    bool NextInKeyOrder(SelectedObject& out, std::string* id);
    bool NextSorted(SelectedObject& out, std::string* id);
    void Sort();

    const ObjectSelector* selector_ = nullptr;
    std::unique_ptr<Message> select_, where_op_, where_value_, sort_by_;
    VDbId vdb_ = kMainVDb;
    DbAccess::DbSnapshotPtr snapshot_;
    DbAccess::IteratorPtr it_;
    std::string prefix_;
    bool key_lookup_ = false;
    bool match_all_ = true;
    bool done_ = false;
    bool sorted_ = false;
    bool primary_ascending_ = true, secondary_ascending_ = true;
    std::vector<Sorted> order_;
    size_t next_ = 0;
  };

  ObjectSelector(const Schema& schema, DbAccess& db) : schema_(schema), db_(db) {}

  // The messages are copied; without a snapshot the cursor takes a new one.
  Status Open(const Message* select, const Message& where_op, const Message& where_value, const Message* sort_by,
              VDbId vdb, DbAccess::DbSnapshotPtr snapshot, std::unique_ptr<Cursor>& cursor) const;

  // Appends to `results`; each call reads one fresh snapshot.
  Status SelectObjects(const Message* select, const Message& where_op, const Message& where_value,
                       const Message* sort_by, VDbId vdb, std::vector<SelectedObject>& results) const;

  // EQUALS on the value type's key field alone.
  bool IsKeyLookup(const Message& where_op, const Message& where_value) const;

  // `value` and `object` may be null (an absent sub-message).
  bool MatchMessage(const Message* wrapper, const Message* value, const Message* object, const Descriptor* type) const;
  bool MatchField(const Message& operation, const Message* value, const Message* object,
                  const FieldDescriptor* field) const;
  bool MatchSingularField(int op, const Message& value, const Message& object, const FieldDescriptor* field) const;
  bool MatchRepeatedField(int op, const Message& value, const Message& object, const FieldDescriptor* field) const;
  bool MatchSelf(const Message& self, const Message& wrapper, const Message* value, const Message* object,
                 const Descriptor* type) const;
  bool MatchNestedField(const Message& wrapper, const Message* value, const Message* object,
                        const FieldDescriptor* field) const;

  // Cuts `object` down to the selection and marks it in `mask` with SET.
  void ApplySelect(const Message* select, Message* object, Message* mask) const;
  // No select, or one that names `self`.
  static bool SelectsWholeObject(const Message* select);
  // Marks every selected field that `object` has with `mark`, drops the
  // unselected non-key fields; true when anything was marked.
  bool ProjectSelectedFields(const Message& select, int mark, Message* object, Message* mask) const;
  // True when ProjectSelectedFields would keep `object` whole and only mark
  // fields of the mask, which go to `marked` in the order it marks them.
  bool KeepsWhole(const Message& select, const Message& object, std::vector<const FieldDescriptor*>& marked) const;

  bool GetSortKey(const Message& sort_by, const Message* object, const Descriptor* type, bool primary, FieldValue& key,
                  bool& ascending) const;

 private:
  // Appends the selected form of one record's object; false when nothing of
  // it is selected or the body does not parse.
  bool Select(const std::string& type, const std::string& id, std::string_view body, const Message* select,
              const Message& where_op, const Message& where_value, bool evaluate, SelectedObject& out,
              std::unique_ptr<Message>* parsed) const;

  const Schema& schema_;
  DbAccess& db_;
  // The whole-object mask of the last type asked for.
  mutable std::string whole_mask_type_;
  mutable std::string whole_mask_;
};

}  // namespace ozn::velkdb
