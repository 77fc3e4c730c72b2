// Store writes as tests send them: objects of the real schema put whole, or
// deleted by their keys, in one modify request.
#pragma once

#include <cstdint>
#include <vector>

#include <google/protobuf/message.h>

#include "talvor/ozn/velkdb/velkdb.pb.h"
#include "talvor/ozn/velkdb/velkdb_common.pb.h"

namespace ozn::velkdb::test {

// The store's type number of an object, from its message's option.
inline uint32_t TypeIdOf(const google::protobuf::Message& object) {
  return static_cast<uint32_t>(object.GetDescriptor()->options().GetExtension(talvor::ozn::velkdb::object_type_id));
}

// One transaction: `objects` put, or with `erase` deleted by their keys.
inline talvor::ozn::velkdb::ModifyRequestMsg ModifyOf(const std::vector<const google::protobuf::Message*>& objects,
                                                      bool erase = false, bool sync = true) {
  talvor::ozn::velkdb::ModifyRequestMsg request;
  request.set_sync(sync);
  for (const google::protobuf::Message* o : objects) {
    const auto type = static_cast<talvor::ozn::velkdb::ObjectType>(TypeIdOf(*o));
    if (erase) {
      auto* d = request.add_modify()->mutable_delete_()->mutable_object();
      d->set_object_type(type);
      d->set_embedded_id(o->SerializeAsString());
    } else {
      auto* p = request.add_modify()->mutable_put()->mutable_object();
      p->set_object_type(type);
      p->set_object_body(o->SerializeAsString());
    }
  }
  return request;
}

}  // namespace ozn::velkdb::test
