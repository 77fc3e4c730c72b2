#include "store/server/write_requests.h"

#include <limits>
#include <memory>
#include <type_traits>
#include <unordered_map>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>

#include "store/server/dependents.h"
#include "store/server/log.h"
#include "store/server/schema.h"
#include "store/server/vdb_registry.h"
#include "talvor/ozn/velkdb/velkdb.pb.h"

namespace ozn::velkdb {

namespace msg = talvor::ozn::velkdb;

namespace {

// A type id the compiled enumeration lacks travels as an unknown varint.
template <typename M>
bool HasObjectType(const M& message) {
  if (message.has_object_type()) return true;
  const auto& unknown = message.GetReflection()->GetUnknownFields(message);
  for (int i = 0; i < unknown.field_count(); ++i) {
    if (unknown.field(i).number() == M::kObjectTypeFieldNumber) return true;
  }
  return false;
}

Status Invalid(std::string text) { return {Status::INVALID_ARGUMENT, std::move(text)}; }

Status Missing(const char* logged, const char* returned = nullptr) {
  VKD_LOG(OZN_ERROR, "VKD0208").put("%s", logged);
  return Invalid(returned != nullptr ? returned : logged);
}

class Items {
 public:
  Items(WriteContext& c) : c_(c), vdbs_{kMainVDb}, decoders_(c.decoders != nullptr ? *c.decoders : own_decoders_) {}

  // `owned` is the item when the caller handed the request over: its body
  // moves into the builder instead of being copied.
  Status Put(const msg::PutMsg& item, msg::PutMsg* owned = nullptr) {
    if (!item.has_object()) return Missing("Missing object for PUT message");
    if (!item.object().has_object_body()) return Missing("Missing object body for PUT message");
    const std::string* type = nullptr;
    Status status = PutType(item.object(), type);
    if (!status.ok()) return status;
    std::string key = KeyOf(*type, item.object().object_body());
    if (key.empty()) return Invalid("id is missing from object being put");
    if (!(status = Vdbs(item.vdb_id())).ok()) return status;
    // Both are present by now: taking them changes no presence.
    c_.builder.BuildPut(*type, key,
                        owned != nullptr ? std::move(*owned->mutable_object()->mutable_object_body())
                                         : item.object().object_body(),
                        vdbs_);
    return {};
  }

  Status Delete(const msg::DeleteMsg& item) {
    Status status = CheckObject(item.has_object(), item.object(), "DEL");
    if (!status.ok()) return status;
    std::string type, key;
    status = TypeAndKey(item.object(), item.object().embedded_id(), type, key);
    if (!status.ok()) return status;
    if (!(status = Vdbs(item.vdb_id())).ok()) return status;
    if (item.delete_dependents()) {
      status = DeleteDependents(c_.schema, c_.client_id, type, key, vdbs_, dependents_, c_.builder);
      if (!status.ok()) return status;
    }
    c_.builder.BuildDelete(type, key, vdbs_);
    return {};
  }

  Status Flush(const msg::FlushMsg& item, bool check_permission) {
    if (!HasObjectType(item)) return Missing("Missing object type for FLUSH message");
    std::string type;
    Status status = Type(item, type, check_permission);
    if (!status.ok()) return status;
    if (!(status = Vdbs(item.vdb_id())).ok()) return status;
    c_.builder.BuildFlush(type, vdbs_);
    return {};
  }

  Status Copy(const msg::CopyMsg& item, bool in_modify) {
    Status status = CheckObject(item.has_object(), item.object(), "COPY");
    if (!status.ok()) return status;
    std::string type, key;
    status = TypeAndKey(item.object(), item.object().embedded_id(), type, key);
    if (!status.ok()) return status;
    VDbId source = kMainVDb;
    if (item.has_src_vdb_id()) {
      if (item.src_vdb_id() > 65535) return Invalid("invalid src vdb id");
      if (!c_.vdbs.InUse(static_cast<VDbId>(item.src_vdb_id()))) {
        return Invalid((in_modify ? "vdb_id=" : "src_vdb_id=") + std::to_string(item.src_vdb_id()) + " not found");
      }
      source = static_cast<VDbId>(item.src_vdb_id());
    }
    if (item.dst_vdb_id_size() > 0) {
      vdbs_.clear();
      for (uint32_t id : item.dst_vdb_id()) {
        if ((status = Known(id)).ok()) {
          if (id != source) vdbs_.insert(static_cast<VDbId>(id));
        } else {
          return status;
        }
      }
    }
    if (!vdbs_.empty()) c_.builder.BuildCopy(type, key, source, vdbs_);
    return {};
  }

  Status FlushByBlockId(const msg::FlushByBlockIdMsg& item) {
    if (!item.has_block_id()) {
      return Missing("Missing block id for FLUSH By Block Id message", "Missing block id for FLUSH by Block Id message");
    }
    Status status = Vdbs(item.vdb_id());
    if (!status.ok()) return status;
    c_.builder.BuildFlushByBlockId(item.block_id(), c_.schema.GetWritableTypeIds(c_.client_id), vdbs_);
    return {};
  }

  Status Modify(const msg::ModifyMsg& item, msg::ModifyMsg* owned = nullptr) {
    int set = item.has_put() + item.has_delete_() + item.has_flush() + item.has_patch() + item.has_copy() +
              item.has_flush_by_block_id();
    if (set > 1) return Missing("Modify request should only include one of pub/delete/flush/patch/copy messages");
    if (set == 0) {
      return Missing("Modify request doesn't include any of pub/delete/flush/patch/copy/flush_by_block_id messages");
    }
    if (item.has_put()) {
      return Put(item.put(), owned != nullptr ? owned->mutable_put() : nullptr);
    }
    if (item.has_delete_()) return Delete(item.delete_());
    if (item.has_flush()) return Flush(item.flush(), true);
    if (item.has_patch()) return Patch(item.patch());
    if (item.has_copy()) return Copy(item.copy(), true);
    return FlushByBlockId(item.flush_by_block_id());
  }

  Status Patch(const msg::PatchMsg& item) {
    if (!item.has_value()) return Missing("Missing object value for PATCH message");
    if (!item.has_op_msg()) return Missing("Missing patch op msg for PATCH message");
    std::string type;
    Status status = Type(item, type);
    if (!status.ok()) return status;
    std::string key = PatchKeyOf(type, item.value());
    if (key.empty()) return Invalid("Unable to extract id for object type " + item.DebugString());
    if (!(status = Vdbs(item.vdb_id())).ok()) return status;
    return c_.builder.BuildPatch(type, key, item.value(), item.op_msg(), vdbs_);
  }

 private:
  // Presence checks of the object a delete or copy names.
  static Status CheckObject(bool has_object, const msg::ObjectRequestMsg& object, const std::string& what) {
    if (!has_object) return Missing(("Missing object for " + what + " message").c_str());
    if (!HasObjectType(object)) return Missing(("Missing object type for " + what + " message").c_str());
    if (!object.has_embedded_id()) {
      return Missing(("Missing embedded id for " + what + " message").c_str(),
                     ("Missing object id for " + what + " message").c_str());
    }
    return {};
  }

  Status Type(const google::protobuf::Message& carrier, std::string& type, bool check_permission = true) {
    type = c_.schema.GetObjectType(carrier);
    if (type.empty()) return Invalid("Unrecognized object type " + carrier.DebugString());
    // The items of a request mostly share their type: its right is looked up once.
    if (check_permission && type != writable_) {
      if (!c_.schema.HasWritePermission(c_.client_id, type)) {
        return {Status::PERMISSION_DENIED, c_.client_id + " does not have write permission for " + type};
      }
      writable_ = type;
    }
    return {};
  }

  // The type of a put's object. The puts of a request mostly share one
  // type: its name and right are looked up once for its id.
  Status PutType(const msg::TypedObjectMsg& object, const std::string*& type) {
    // An id the compiled enumeration lacks takes the whole lookup each time.
    const bool compiled = object.has_object_type();
    if (compiled && put_type_known_ && object.object_type() == put_type_id_) {
      type = &put_type_;
      return {};
    }
    put_type_known_ = false;
    Status status = Type(object, put_type_);
    if (!status.ok()) return status;
    put_type_known_ = compiled;
    if (compiled) put_type_id_ = object.object_type();
    type = &put_type_;
    return {};
  }

  Status TypeAndKey(const google::protobuf::Message& carrier, const std::string& bytes, std::string& type,
                    std::string& key) {
    Status status = Type(carrier, type);
    if (!status.ok()) return status;
    key = KeyOf(type, bytes);
    if (key.empty()) return Invalid("Unable to extract id for object type " + carrier.DebugString());
    return {};
  }

  Status Known(uint32_t id) const {
    if (id > 65535) return Invalid("invalid vdb id");
    if (!c_.vdbs.InUse(static_cast<VDbId>(id))) return Invalid("vdb_id=" + std::to_string(id) + " not found");
    return {};
  }

  // An item without ids applies to the set the previous item left.
  Status Vdbs(const google::protobuf::RepeatedField<uint32_t>& ids) {
    if (ids.empty()) return {};
    VDbSet next;
    for (uint32_t id : ids) {
      Status status = Known(id);
      if (!status.ok()) return status;
      next.insert(static_cast<VDbId>(id));
    }
    vdbs_ = std::move(next);
    return {};
  }

  // The key of an object given as bytes of its type, as the schema's
  // GetObjectIdFromBody finds it, parsing into one message per type that the
  // request's items share (large requests hold thousands of items).
  std::string KeyOf(const std::string& type, const std::string& bytes) {
    if (last_parsed_ == nullptr || type != last_type_) {
      last_parsed_ = &decoders_.For(c_.schema, type);
      last_type_ = type;
    }
    BodyDecoders::Decoder& parsed = *last_parsed_;
    std::unique_ptr<google::protobuf::Message>& message = parsed.message;
    // The whole decode as ParseFromArray does it; its check of required
    // fields walks the message by reflection, which a type without any
    // spares.
    if (!message || !message->ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size())) ||
        (parsed.check_required && !message->IsInitialized())) {
      if (message) {
        VKD_LOG(OZN_ERROR, "VKD0203").put("Unable to parse data into %s message", type.c_str());
      }
      VKD_LOG(OZN_ERROR, "VKD0203").put("Unable to deserialize Object %s", type.c_str());
      return {};
    }
    return c_.schema.GetObjectKey(*message);
  }

  // The key of a patch's value from the key field alone. The patch decodes
  // its value whole when it is applied, and refuses one that does not
  // decode; a sync sends thousands of patches, each decoded whole there
  // again. What the short way cannot vouch for takes the whole decode: a
  // type with required fields (checked only by the whole decode), bytes
  // that are not well formed at the top, a value without its key.
  std::string PatchKeyOf(const std::string& type, const std::string& bytes) {
    KeyField& known = key_fields_[type];
    if (!known.looked_up) {
      known.looked_up = true;
      std::unique_ptr<google::protobuf::Message>& message = decoders_.For(c_.schema, type).message;
      const google::protobuf::FieldDescriptor* field =
          message ? c_.schema.GetKeyField(message->GetDescriptor()) : nullptr;
      if (field != nullptr && !field->is_repeated() && !Schema::MayLackRequired(message->GetDescriptor())) {
        known.number = field->number();
      }
    }
    std::string only;
    if (known.number == 0 || !FieldOccurrences(bytes, known.number, &only)) return KeyOf(type, bytes);
    google::protobuf::Message& message = *decoders_.For(c_.schema, type).message;
    if (only.empty() || !message.ParseFromString(only) ||
        !message.GetReflection()->HasField(message, message.GetDescriptor()->FindFieldByNumber(known.number))) {
      return KeyOf(type, bytes);
    }
    return c_.schema.GetObjectKey(message);
  }

  struct KeyField {
    bool looked_up = false;
    int number = 0;  // 0: the whole decode
  };

  WriteContext& c_;
  VDbSet vdbs_;
  BodyDecoders own_decoders_;
  BodyDecoders& decoders_;
  // The decoder of the type parsed last (entries stay where they are).
  BodyDecoders::Decoder* last_parsed_ = nullptr;
  std::string last_type_;
  // The type last found writable by the client.
  std::string writable_;
  // The type of the last put, known for its compiled id when put_type_known_.
  std::string put_type_;
  msg::ObjectType put_type_id_ = msg::INVALID_OBJECT_TYPE;
  bool put_type_known_ = false;
  std::unordered_map<std::string, KeyField> key_fields_;
  DependentsCache dependents_;
};

}  // namespace

namespace {

// T, const when the requests are only lent.
template <class Request, class T>
using Like = std::conditional_t<std::is_const_v<Request>, const T, T>;

template <class Request>
Status Preprocess(WriteContext& context, const std::vector<Request*>& requests, bool& sync) {
  constexpr bool owned = !std::is_const_v<Request>;
  if (requests.empty()) return Invalid("Received empty request from " + context.client_id);
  sync = false;
  Items items(context);
  for (size_t i = 0; i < requests.size(); ++i) {
    Request& request = *requests[i];
    // The log keeps its own copy, made before any body moves out.
    VelkDbUpdateLog::AddRequest(context.txn, request);
    Status status;
    auto each = [&](auto&& list, auto&& apply) {
      for (auto& item : list) {
        if (!(status = apply(item)).ok()) return;
      }
    };
    if (auto* put = dynamic_cast<Like<Request, msg::PutRequestMsg>*>(&request)) {
      if (i == 0) sync = put->sync();
      if constexpr (owned) {
        each(*put->mutable_put(), [&](msg::PutMsg& item) { return items.Put(item, &item); });
      } else {
        each(put->put(), [&](const auto& item) { return items.Put(item); });
      }
    } else if (const auto* del = dynamic_cast<const msg::DeleteRequestMsg*>(&request)) {
      if (i == 0) sync = del->sync();
      each(del->delete_(), [&](const auto& item) { return items.Delete(item); });
    } else if (const auto* flush = dynamic_cast<const msg::FlushRequestMsg*>(&request)) {
      if (i == 0) sync = flush->sync();
      each(flush->flush(), [&](const auto& item) { return items.Flush(item, !context.flush_without_permission); });
    } else if (const auto* copy = dynamic_cast<const msg::CopyRequestMsg*>(&request)) {
      if (i == 0) sync = copy->sync();
      each(copy->copy(), [&](const auto& item) { return items.Copy(item, false); });
    } else if (const auto* block = dynamic_cast<const msg::FlushByBlockIdRequestMsg*>(&request)) {
      if (i == 0) sync = block->sync();
      each(block->flush(), [&](const auto& item) { return items.FlushByBlockId(item); });
    } else if (auto* modify = dynamic_cast<Like<Request, msg::ModifyRequestMsg>*>(&request)) {
      if (i == 0) sync = modify->sync();
      if constexpr (owned) {
        each(*modify->mutable_modify(), [&](msg::ModifyMsg& item) { return items.Modify(item, &item); });
      } else {
        each(modify->modify(), [&](const auto& item) { return items.Modify(item); });
      }
    } else if (const auto* patch = dynamic_cast<const msg::PatchRequestMsg*>(&request)) {
      if (i == 0) sync = patch->sync();
      each(patch->patch(), [&](const auto& item) { return items.Patch(item); });
    } else {
      status = Invalid("Not a write request: " + request.GetDescriptor()->full_name());
    }
    if (!status.ok()) return status;
  }
  return {};
}

}  // namespace

Status PreprocessWrites(WriteContext& context, const std::vector<const google::protobuf::Message*>& requests,
                        bool& sync) {
  return Preprocess(context, requests, sync);
}

Status PreprocessOwnedWrites(WriteContext& context, const std::vector<google::protobuf::Message*>& requests,
                             bool& sync) {
  return Preprocess(context, requests, sync);
}

BodyDecoders::Decoder& BodyDecoders::For(const Schema& schema, const std::string& type) {
  if (schema.loads() != loads_) {
    decoders_.clear();
    loads_ = schema.loads();
  }
  auto [it, added] = decoders_.try_emplace(type);
  Decoder& decoder = it->second;
  if (added) {
    decoder.message = schema.NewMessage(type);
    if (decoder.message) decoder.check_required = Schema::MayLackRequired(decoder.message->GetDescriptor());
  }
  return decoder;
}

bool FieldOccurrences(const std::string& bytes, int number, std::string* out) {
  namespace io = google::protobuf::io;
  using Wire = google::protobuf::internal::WireFormatLite;
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  out->clear();
  io::StringOutputStream sink(out);
  io::CodedOutputStream copy(&sink);
  io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()));
  for (uint32_t tag = in.ReadTag(); tag != 0; tag = in.ReadTag()) {
    const bool ok = Wire::GetTagWireType(tag) != Wire::WIRETYPE_END_GROUP &&
                    (Wire::GetTagFieldNumber(tag) == number ? Wire::SkipField(&in, tag, &copy)
                                                            : Wire::SkipField(&in, tag));
    if (!ok) return false;
  }
  return in.ConsumedEntireMessage() && in.CurrentPosition() == static_cast<int>(bytes.size());
}

Status CheckClientCertificate(const std::unordered_map<std::string, std::string>& certificates,
                              const std::string& client_id, const std::string& digest) {
  auto it = certificates.find(client_id);
  if (it != certificates.end() && it->second == digest) return {};
  std::string text = "Invalid certificate used for client " + client_id;
  VKD_LOG(OZN_ERROR, "VKD0702").put("%s", text.c_str());
  return {Status::PERMISSION_DENIED, text};
}

}  // namespace ozn::velkdb
