/*
 * Loads a serialized descriptor set into a private protobuf pool and checks the messages in it
 * against expected rows and against their mirrored wrapper files. SchemaSet keeps the set, the
 * pool and the build errors, and the descriptors it hands out belong to that pool, so they must
 * not outlive it. Custom options are read through the generated extension identifiers of
 * velkdb_common. The checks report mismatches as strings and carry on where they can, while an
 * unreadable set throws.
 */
#include "schemas/velkdb_tests/schema_checker.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "talvor/ozn/velkdb/velkdb_common.pb.h"

namespace velkdb_test {

namespace pb = google::protobuf;

namespace {

// This prefix and the next stop just before the varying part of the file name, so swapping one for
// the other maps a schema path to its wrapper path.
constexpr std::string_view kSchemaPrefix = "talvor/ozn/velkdb/velkdb_schema_";
constexpr std::string_view kOpsPrefix = "talvor/ozn/velkdb/velkdb_ops_";
constexpr std::string_view kCommonOptions = "talvor/ozn/velkdb/velkdb_common.proto";
// Field number required of the first field in each wrapper. The failure text in CheckWrapperPair
// spells the number out, so the two must change together.
constexpr int kSelfNumber = 5001;

// substr clamps to the length of s, so a string shorter than the prefix compares unequal instead
// of throwing.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Maps ".../velkdb_schema_net.proto" to ".../velkdb_ops_net.proto". A path without the schema
// prefix comes back unchanged, which lets callers pass any import through it.
std::string OpsPathOf(std::string_view schema_path) {
  if (!StartsWith(schema_path, kSchemaPrefix)) return std::string(schema_path);
  return std::string(kOpsPrefix) + std::string(schema_path.substr(kSchemaPrefix.size()));
}

// Turns the pool's error callbacks into lines of a caller's vector. It keeps a reference, so the
// vector must outlive the collector.
class Collector : public pb::DescriptorPool::ErrorCollector {
 public:
  explicit Collector(std::vector<std::string>& out) : out_(out) {}
  // May run several times for one file, once per error. The offending proto and the error location
  // are dropped.
  void AddError(const std::string& file, const std::string& element, const pb::Message*,
                ErrorLocation, const std::string& message) override {
    out_.push_back(file + ": " + element + ": " + message);
  }

 private:
  std::vector<std::string>& out_;
};

pb::FileDescriptorSet ReadSet(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  pb::FileDescriptorSet set;
  // A file that does not open and one that does not parse end in the same exception. An empty file
  // is a valid empty set and passes here.
  if (!in || !set.ParseFromIstream(&in)) {
    throw std::runtime_error("cannot read the schema descriptor set " + path);
  }
  return set;
}

}  // namespace

const SchemaSet& SchemaSet::Get() {
  // Initialized once, even with concurrent callers, and never deleted, so descriptors stay valid
  // while other statics are destroyed. If ReadSet throws, the static stays uninitialized and the
  // next call tries again.
  static const SchemaSet* schema = new SchemaSet(ReadSet(OZN_VELKDB_SCHEMA_SET));
  return *schema;
}

// The pool has no fallback source, so a file builds only when its imports were built before it;
// the set must list dependencies first.
SchemaSet::SchemaSet(const pb::FileDescriptorSet& set) : set_(set) {
  Collector collector(errors_);
  for (const auto& file : set_.file()) {
    // A failure does not stop the loop. Files importing the failed one then fail as well, so one
    // broken file can leave several entries, each closed by a "cannot build" line.
    if (pool_.BuildFileCollectingErrors(file, &collector) == nullptr) {
      errors_.push_back("cannot build " + file.name());
    }
  }
}

// Null also covers a message whose file failed to build, so look at build_errors() before reading
// null as "not declared".
const pb::Descriptor* SchemaSet::Message(std::string_view short_name) const {
  return pool_.FindMessageTypeByName(std::string(kPackage) + "." + std::string(short_name));
}

const pb::FileDescriptor* SchemaSet::File(std::string_view path) const {
  return pool_.FindFileByName(std::string(path));
}

std::vector<const pb::FileDescriptor*> SchemaSet::SchemaFiles() const {
  std::vector<const pb::FileDescriptor*> out;
  for (const auto& file : set_.file()) {
    if (StartsWith(file.name(), kSchemaPrefix)) {
      // Files that failed to build are left out without notice here; their trace is in errors_.
      if (const auto* fd = pool_.FindFileByName(file.name())) out.push_back(fd);
    }
  }
  return out;
}

std::string WrapperName(std::string_view schema_name) {
  // A name too short to lose three characters gets a "?", which no protobuf identifier can
  // contain, so it matches no wrapper.
  if (schema_name.size() < 3) return std::string(schema_name) + "?";
  return std::string(schema_name.substr(0, schema_name.size() - 3)) + "OpMsg";
}

const pb::FieldDescriptor* KeyField(const pb::Descriptor* d) {
  for (int i = 0; i < d->field_count(); ++i) {
    // An absent option reads as false, so unmarked fields and key = false are passed over alike.
    // The search stops at the first hit, which is why CheckObject counts the marked fields itself.
    if (d->field(i)->options().GetExtension(talvor::ozn::velkdb::key)) return d->field(i);
  }
  return nullptr;
}

// Scans the values of the pool's own ObjectType enumeration and compares package-qualified names.
// A pool without that enumeration gives false.
bool IsObjectType(const SchemaSet& schema, std::string_view short_name) {
  const auto* types = schema.pool().FindEnumTypeByName(std::string(kPackage) + ".ObjectType");
  if (types == nullptr) return false;
  const std::string full = std::string(kPackage) + "." + std::string(short_name);
  for (int i = 0; i < types->value_count(); ++i) {
    if (types->value(i)->options().GetExtension(talvor::ozn::velkdb::full_qualified_name) == full) return true;
  }
  return false;
}

// Walks depth first and joins field names with dots: a marked field owner_id inside a message
// field spec is listed as "spec.owner_id". A message field that itself carries parent_key is
// recorded and not entered.
std::vector<std::pair<std::string, std::string>> ParentKeys(const pb::Descriptor* d) {
  std::vector<std::pair<std::string, std::string>> out;
  // Types on the current branch only, not all types seen. A type used by two sibling fields is
  // therefore walked twice and yields both paths.
  std::vector<const pb::Descriptor*> path_types;
  // A std::function, because the lambda has to call itself by name.
  std::function<void(const pb::Descriptor*, const std::string&)> walk =
      [&](const pb::Descriptor* m, const std::string& prefix) {
        // Ends the walk on a message that contains itself, directly or through others; without it
        // the recursion would not stop.
        if (std::find(path_types.begin(), path_types.end(), m) != path_types.end()) return;
        path_types.push_back(m);
        for (int i = 0; i < m->field_count(); ++i) {
          const auto* f = m->field(i);
          const std::string path = prefix.empty() ? f->name() : prefix + "." + f->name();
          const std::string& parent = f->options().GetExtension(talvor::ozn::velkdb::parent_key);
          if (!parent.empty()) {
            const std::string pkg = std::string(kPackage) + ".";
            // Reduces "talvor.ozn.velkdb.NodeMsg" to "NodeMsg", the form ObjectRow uses. A name
            // from another package stays whole.
            out.emplace_back(path, StartsWith(parent, pkg) ? parent.substr(pkg.size()) : parent);
          } else if (f->type() == pb::FieldDescriptor::TYPE_MESSAGE) {
            walk(f->message_type(), path);
          }
        }
        path_types.pop_back();
      };
  walk(d, "");
  return out;
}

// Collects every mismatch it finds; only a missing message ends it early, since all later steps
// read the descriptor.
std::vector<std::string> CheckObject(const SchemaSet& schema, const ObjectRow& row) {
  std::vector<std::string> problems;
  auto fail = [&](const std::string& what) { problems.push_back(row.message + ": " + what); };
  const pb::Descriptor* d = schema.Message(row.message);
  if (d == nullptr) {
    fail("not in the schema set");
    return problems;
  }
  const auto& opts = d->options();
  // Presence is tested apart from the value, because an absent id would otherwise read as 0.
  if (!opts.HasExtension(talvor::ozn::velkdb::object_type_id)) {
    fail("has no object_type_id");
  } else if (opts.GetExtension(talvor::ozn::velkdb::object_type_id) != row.type_id) {
    fail("object_type_id " + std::to_string(opts.GetExtension(talvor::ozn::velkdb::object_type_id)) +
         ", expected " + std::to_string(row.type_id));
  }
  if (opts.GetExtension(talvor::ozn::velkdb::domain) != row.domain) {
    fail("domain \"" + opts.GetExtension(talvor::ozn::velkdb::domain) + "\", expected \"" +
         row.domain + "\"");
  }
  // Counted separately because KeyField would hide a second marked field behind a correct first
  // one.
  int keys = 0;
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->options().GetExtension(talvor::ozn::velkdb::key)) ++keys;
  }
  const auto* key = KeyField(d);
  if (keys != 1) fail(std::to_string(keys) + " key fields, expected 1");
  if (key == nullptr || key->name() != row.key) {
    fail("key field " + (key ? key->name() : std::string("none")) + ", expected " + row.key);
  } else if (key->is_repeated()) {
    fail("key field is repeated");
  }
  // The number must name this message through the type enumeration too.
  const auto* types = schema.pool().FindEnumTypeByName(std::string(kPackage) + ".ObjectType");
  // The option above leads from message to number; this lookup leads back from number to message.
  // A missing enumeration is reported like a missing value.
  const auto* value = types ? types->FindValueByNumber(static_cast<int>(row.type_id)) : nullptr;
  const std::string full = std::string(kPackage) + "." + row.message;
  if (value == nullptr) {
    fail("no ObjectType value " + std::to_string(row.type_id));
  } else if (value->options().GetExtension(talvor::ozn::velkdb::full_qualified_name) != full) {
    fail("ObjectType " + value->name() + " names " +
         value->options().GetExtension(talvor::ozn::velkdb::full_qualified_name));
  }
  const bool ephemeral = opts.GetExtension(talvor::ozn::velkdb::ephemeral);
  // Comparing the two booleans catches both directions: an option without the flag and a flag
  // without the option.
  if (ephemeral != ((row.flags & kEphemeral) != 0)) {
    fail(std::string("ephemeral is ") + (ephemeral ? "set" : "not set"));
  }
  // The option has three states. Absent and explicit false both read as false, so HasExtension
  // separates them; true is a failure whatever the flags say.
  const bool replica_false = opts.HasExtension(talvor::ozn::velkdb::replica) &&
                             !opts.GetExtension(talvor::ozn::velkdb::replica);
  if (opts.GetExtension(talvor::ozn::velkdb::replica)) fail("replica is true");
  if (replica_false != ((row.flags & kReplicaFalse) != 0)) {
    fail(std::string("replica = false is ") + (replica_false ? "set" : "not set"));
  }
  auto got = ParentKeys(d);
  auto want = row.parent_keys;
  // Sorting makes declaration order irrelevant, while a duplicated or missing entry still makes
  // the lists differ.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  if (got != want) {
    std::ostringstream s;
    s << "parent keys {";
    for (const auto& [path, parent] : got) s << " " << path << "->" << parent;
    s << " }, expected {";
    for (const auto& [path, parent] : want) s << " " << path << "->" << parent;
    s << " }";
    fail(s.str());
  }
  // Runs on what the schema declares, even when it matched the row, so a row cannot approve a
  // parent that is no object type.
  for (const auto& [path, parent] : got) {
    const auto* p = schema.Message(parent);
    if (!IsObjectType(schema, parent)) {
      fail("parent " + parent + " of " + path + " is no object type");
    } else if (p != nullptr && !p->options().HasExtension(talvor::ozn::velkdb::object_type_id)) {
      fail("parent " + parent + " of " + path + " is no store object");
    }
  }
  return problems;
}

// Pairs everything by position: wrapper m mirrors message m, and wrapper field i + 1 mirrors field
// i. Both descriptors must be non-null.
std::vector<std::string> CheckWrapperPair(const pb::FileDescriptor* schema,
                                          const pb::FileDescriptor* ops) {
  std::vector<std::string> problems;
  auto fail = [&](const std::string& what) { problems.push_back(ops->name() + ": " + what); };
  if (schema->package() != ops->package()) fail("package " + ops->package());
  if (ops->syntax() != pb::FileDescriptor::SYNTAX_PROTO2) fail("not proto2");

  // Imports mapped element by element.
  if (schema->dependency_count() != ops->dependency_count()) {
    fail("imports " + std::to_string(ops->dependency_count()) + ", expected " +
         std::to_string(schema->dependency_count()));
  } else {
    for (int i = 0; i < schema->dependency_count(); ++i) {
      const std::string& dep = schema->dependency(i)->name();
      // The options file is shared by both sides and keeps its name; imports of schema files must
      // turn into their wrapper files at the same index.
      const std::string want = dep == kCommonOptions ? dep : OpsPathOf(dep);
      if (ops->dependency(i)->name() != want) {
        fail("import " + std::to_string(i) + " is " + ops->dependency(i)->name() + ", expected " + want);
      }
    }
  }
  if (ops->public_dependency_count() || ops->weak_dependency_count()) fail("public or weak imports");
  pb::FileDescriptorProto ops_proto;
  // options() returns a default instance when nothing was declared, so presence is read from a
  // proto copy. The same is done below for messages and fields.
  ops->CopyTo(&ops_proto);
  if (ops_proto.has_options()) fail("has file options");
  if (ops->enum_type_count() || ops->service_count() || ops->extension_count()) {
    fail("declares enumerations, services or extensions");
  }
  // With unequal counts the pairing by index means nothing and could run past the end, so the
  // check stops here.
  if (schema->message_type_count() != ops->message_type_count()) {
    fail(std::to_string(ops->message_type_count()) + " wrappers, expected " +
         std::to_string(schema->message_type_count()));
    return problems;
  }

  // The file and its direct imports are enough, because public imports were already reported as a
  // problem.
  std::set<std::string> reachable = {ops->name()};
  for (int i = 0; i < ops->dependency_count(); ++i) reachable.insert(ops->dependency(i)->name());

  for (int m = 0; m < schema->message_type_count(); ++m) {
    const pb::Descriptor* s = schema->message_type(m);
    const pb::Descriptor* w = ops->message_type(m);
    const std::string ctx = w->name() + ": ";
    if (w->name() != WrapperName(s->name())) {
      fail("wrapper " + std::to_string(m) + " is " + w->name() + ", expected " + WrapperName(s->name()));
      continue;
    }
    if (s->nested_type_count() || w->nested_type_count()) fail(ctx + "nested messages");
    if (w->enum_type_count() || w->extension_count() || w->extension_range_count() ||
        w->oneof_decl_count()) {
      fail(ctx + "enumerations, extensions or oneofs");
    }
    pb::DescriptorProto wp;
    w->CopyTo(&wp);
    if (wp.has_options()) fail(ctx + "message options");
    // The extra field is self: a message with 4 fields needs a wrapper with 5. Skipping on a
    // mismatch keeps field(0) and field(i + 1) below in range.
    if (w->field_count() != s->field_count() + 1) {
      fail(ctx + std::to_string(w->field_count()) + " fields, expected " +
           std::to_string(s->field_count() + 1));
      continue;
    }
    const pb::FieldDescriptor* self = w->field(0);
    // The type test must come before message_type(), which is null for a scalar field.
    if (self->name() != "self" || self->number() != kSelfNumber ||
        self->label() != pb::FieldDescriptor::LABEL_OPTIONAL ||
        self->type() != pb::FieldDescriptor::TYPE_MESSAGE ||
        self->message_type()->full_name() != std::string(kPackage) + ".OpMsg") {
      fail(ctx + "first field is not optional OpMsg self = 5001");
    }
    for (int i = 0; i < w->field_count(); ++i) {
      pb::FieldDescriptorProto fp;
      w->field(i)->CopyTo(&fp);
      if (fp.has_default_value() || fp.has_options() || fp.has_oneof_index()) {
        fail(ctx + w->field(i)->name() + " has a default, an option or a oneof");
      }
    }
    for (int i = 0; i < s->field_count(); ++i) {
      const pb::FieldDescriptor* sf = s->field(i);
      const pb::FieldDescriptor* wf = w->field(i + 1);
      const std::string fctx = ctx + sf->name() + ": ";
      // Name, number and label must match, so a repeated field stays repeated. Types are judged
      // separately below, since a scalar is mirrored by a message.
      if (wf->name() != sf->name() || wf->number() != sf->number() || wf->label() != sf->label()) {
        fail(fctx + "mirrored as " + wf->name() + " = " + std::to_string(wf->number()));
        continue;
      }
      if (wf->type() != pb::FieldDescriptor::TYPE_MESSAGE) {
        fail(fctx + "not a message field");
        continue;
      }
      // Scalars and enumerations have no wrapper of their own and are typed OpMsg.
      if (sf->type() != pb::FieldDescriptor::TYPE_MESSAGE) {
        if (wf->message_type()->full_name() != std::string(kPackage) + ".OpMsg") {
          fail(fctx + "typed " + wf->message_type()->full_name() + ", expected OpMsg");
        }
        continue;
      }
      const pb::Descriptor* st = sf->message_type();
      // A field typed ContainerMsg must be mirrored as ContainerOpMsg, in the package of the file
      // that declares the original type.
      const std::string want = st->file()->package() + "." + WrapperName(st->name());
      if (wf->message_type()->full_name() != want) {
        fail(fctx + "typed " + wf->message_type()->full_name() + ", expected " + want);
        continue;
      }
      const std::string decl = wf->message_type()->file()->name();
      // The full name does not tell which file declares the wrapper, so the file is compared too.
      if (decl != OpsPathOf(st->file()->name())) {
        fail(fctx + "wrapper declared in " + decl + ", expected " + OpsPathOf(st->file()->name()));
      }
      if (!reachable.count(decl)) fail(fctx + decl + " is not imported");
    }
  }
  return problems;
}

// Reads only the schema file and derives what its wrapper file should hold, not counting self. A
// message with a uint32, a repeated string and a repeated message from another file gives mirrored
// 3, typed_opmsg 2, typed_wrapper 1, from_other_file 1, repeated 2 and repeated_message 1.
PairCounts CountPair(const pb::FileDescriptor* schema) {
  PairCounts c;
  c.wrappers = schema->message_type_count();
  c.enums_top = schema->enum_type_count();
  for (int m = 0; m < schema->message_type_count(); ++m) {
    const pb::Descriptor* d = schema->message_type(m);
    c.enums_nested += d->enum_type_count();
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      ++c.mirrored;
      const bool message = f->type() == pb::FieldDescriptor::TYPE_MESSAGE;
      if (message) {
        ++c.typed_wrapper;
        // Comparing pointers is enough, since a pool holds one descriptor per file.
        if (f->message_type()->file() != schema) ++c.from_other_file;
      } else {
        ++c.typed_opmsg;
      }
      if (f->is_repeated()) {
        ++c.repeated;
        if (message) ++c.repeated_message;
      }
    }
  }
  return c;
}

// Enumerations print as top-level/nested, so "enums 2/1" means two in the file scope and one
// inside a message.
std::string ToString(const PairCounts& c) {
  std::ostringstream s;
  s << c.wrappers << " wrappers, " << c.mirrored << " mirrored, " << c.typed_opmsg << " OpMsg, "
    << c.typed_wrapper << " wrapper (" << c.from_other_file << " from other files), " << c.repeated
    << " repeated (" << c.repeated_message << " message), enums " << c.enums_top << "/"
    << c.enums_nested;
  return s.str();
}

}  // namespace velkdb_test
