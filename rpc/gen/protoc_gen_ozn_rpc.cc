// protoc plugin that writes the RPC bindings of every service of a schema file.
//
// Rule: for a file "a/b.proto" with at least one service it writes
// "a/b.rpc.pb.h" and "a/b.rpc.pb.cc". For each service S of package p (dots
// become namespaces) they hold
//   - enum SMethod numbering the rpcs from 0 in declaration order,
//   - template SMethods<SMethod> with one specialisation per rpc (message
//     types, the five texts, the kind, whether the client streams),
//   - class S scoping S::Service (server base, one pure virtual operation per
//     rpc) and S::Stub (client stub, two call-starting operations per rpc and
//     one static RpcMethod record _rpcmethod_<rpc> per rpc).
// The kind of an rpc comes from the method options 50001 (client streaming)
// and 50002 (server streaming) of talvor/ozn/rpc/service_options.proto.
// The reusable machinery lives in rpc/binding/; the output holds only the
// per-service names, types and texts. A file without services gets no output.
// Every problem found in a file is reported at once, not the first only.
#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/unknown_field_set.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace pb = google::protobuf;

constexpr int kClientStreamingOption = 50001;
constexpr int kServerStreamingOption = 50002;

// Names that generated members, the stub's base or C++ itself already use.
const std::set<std::string> kReservedRpcNames = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class", "const",
    "constexpr", "continue", "decltype", "default", "delete", "do", "double", "else", "enum", "explicit",
    "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
    "namespace", "new", "noexcept", "not", "nullptr", "operator", "or", "private", "protected", "public",
    "register", "return", "short", "signed", "sizeof", "static", "struct", "switch", "template", "this",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using", "virtual", "void",
    "volatile", "while",
    "Service", "Stub", "service", "channel", "context", "endpoint", "stream_id", "SetOnStreamDown",
    "kServiceName", "kFullServiceName"};

// A boolean method option read from the options' unknown fields: the plugin
// does not link the schema that declares it. The last occurrence wins, as in
// the wire format.
bool BoolOption(const pb::MethodDescriptor* method, int number) {
  pb::MethodOptions options;
  options.ParseFromString(method->options().SerializeAsString());
  const pb::UnknownFieldSet& unknown = options.unknown_fields();
  bool value = false;
  for (int i = 0; i < unknown.field_count(); ++i) {
    const pb::UnknownField& field = unknown.field(i);
    if (field.number() == number && field.type() == pb::UnknownField::TYPE_VARINT) {
      value = field.varint() != 0;
    }
  }
  return value;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

std::string StripProto(const std::string& name) {
  const std::string suffix = ".proto";
  if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return name.substr(0, name.size() - suffix.size());
  }
  return name;
}

std::string Namespace(const pb::FileDescriptor* file) {
  return file->package().empty() ? "" : "::" + Replace(file->package(), ".", "::");
}

// The C++ class of a message, as the C++ code generator names it: nested
// messages join their parents with '_'.
std::string ClassName(const pb::Descriptor* message) {
  std::string name = message->name();
  for (const pb::Descriptor* outer = message->containing_type(); outer; outer = outer->containing_type()) {
    name = outer->name() + "_" + name;
  }
  return Namespace(message->file()) + "::" + name;
}

struct Rpc {
  const pb::MethodDescriptor* method;
  std::string name;
  std::string request;
  std::string response;
  bool client_streaming;
  bool server_streaming;

  const char* Kind() const {
    if (client_streaming && server_streaming) return "RMT_BIDI_STREAMING";
    if (client_streaming) return "RMT_CLIENT_STREAMING";
    if (server_streaming) return "RMT_SERVER_STREAMING";
    return "RMT_SIMPLE";
  }
};

std::vector<Rpc> RpcsOf(const pb::ServiceDescriptor* service) {
  std::vector<Rpc> rpcs;
  for (int i = 0; i < service->method_count(); ++i) {
    const pb::MethodDescriptor* m = service->method(i);
    rpcs.push_back(Rpc{m, m->name(), ClassName(m->input_type()), ClassName(m->output_type()),
                       BoolOption(m, kClientStreamingOption), BoolOption(m, kServerStreamingOption)});
  }
  return rpcs;
}

std::vector<std::string> Problems(const pb::FileDescriptor* file) {
  std::vector<std::string> problems;
  for (int s = 0; s < file->service_count(); ++s) {
    const pb::ServiceDescriptor* service = file->service(s);
    for (int i = 0; i < service->method_count(); ++i) {
      const std::string& name = service->method(i)->name();
      if (kReservedRpcNames.count(name) || name.rfind("_rpcmethod_", 0) == 0) {
        problems.push_back("rpc " + service->full_name() + "." + name +
                           ": name is taken by the generated classes");
      }
    }
  }
  return problems;
}

void OpenNamespace(pb::io::Printer& p, const pb::FileDescriptor* file) {
  if (!file->package().empty()) p.Print("namespace $ns$ {\n\n", "ns", Replace(file->package(), ".", "::"));
}

void CloseNamespace(pb::io::Printer& p, const pb::FileDescriptor* file) {
  if (!file->package().empty()) p.Print("}  // namespace $ns$\n", "ns", Replace(file->package(), ".", "::"));
}

void WriteHeaderService(pb::io::Printer& p, const pb::ServiceDescriptor* service) {
  const std::vector<Rpc> rpcs = RpcsOf(service);
  std::map<std::string, std::string> v = {{"S", service->name()},
                                          {"package", service->file()->package()},
                                          {"full", service->full_name()}};

  p.Print(v, "// Rpcs of $full$, numbered in declaration order.\nenum $S$Method {\n");
  for (size_t i = 0; i < rpcs.size(); ++i) {
    p.Print("  $S$Method_$rpc$ = $n$,\n", "S", service->name(), "rpc", rpcs[i].name, "n", std::to_string(i));
  }
  p.Print(v, "};\n\ntemplate <$S$Method>\nstruct $S$Methods;\n\n");

  p.Print(v,
          "class $S$ {\n"
          " public:\n"
          "  class Service;\n"
          "  class Stub;\n"
          "};\n\n");

  for (const Rpc& r : rpcs) {
    std::map<std::string, std::string> m = v;
    m["rpc"] = r.name;
    m["Req"] = r.request;
    m["Resp"] = r.response;
    m["kind"] = r.Kind();
    m["cs"] = r.client_streaming ? "true" : "false";
    p.Print(m,
            "template <>\n"
            "struct $S$Methods<$S$Method_$rpc$> {\n"
            "  using Service = $S$::Service;\n"
            "  using Request = $Req$;\n"
            "  using Response = $Resp$;\n"
            "  static constexpr const char* kPackage = \"$package$\";\n"
            "  static constexpr const char* kService = \"$S$\";\n"
            "  static constexpr const char* kFullService = \"$full$\";\n"
            "  static constexpr const char* kMethod = \"$rpc$\";\n"
            "  static constexpr const char* kPath = \"$full$/$rpc$\";\n"
            "  static constexpr ::ozn::rpc::RpcMethodType kType = ::ozn::rpc::RpcMethodType::$kind$;\n"
            "  static constexpr bool kClientStreaming = $cs$;\n"
            "};\n\n");
  }

  p.Print(v,
          "class $S$::Service : public ::ozn::rpc::ServiceBase {\n"
          " public:\n"
          "  Service();\n"
          "  Service(const Service&) = delete;\n"
          "  Service& operator=(const Service&) = delete;\n"
          "  ::ozn::rpc::RpcService& service() override;\n"
          "  ~Service() override;\n\n");
  for (const Rpc& r : rpcs) {
    if (r.client_streaming) {
      p.Print("  virtual ::ozn::rpc::CallObserver<$Req$>* $rpc$(\n"
              "      ::ozn::rpc::CallContext* context,\n"
              "      const ::boost::intrusive_ptr<::ozn::rpc::CallHandle<$Resp$>>& handle) = 0;\n",
              "Req", r.request, "Resp", r.response, "rpc", r.name);
    } else {
      p.Print("  virtual void $rpc$(\n"
              "      ::ozn::rpc::CallContext* context, const $Req$& request,\n"
              "      const ::boost::intrusive_ptr<::ozn::rpc::CallHandle<$Resp$>>& handle) = 0;\n",
              "Req", r.request, "Resp", r.response, "rpc", r.name);
    }
  }
  p.Print("\n private:\n  ::ozn::rpc::RpcService* service_record = nullptr;\n};\n\n");

  p.Print(v,
          "class $S$::Stub : public ::ozn::rpc::StubBase {\n"
          " public:\n"
          "  Stub(const std::string& service, const std::string& endpoint,\n"
          "       const ::ozn::rpc::ClientContext& context,\n"
          "       const ::boost::shared_ptr<::ozn::rpc::Channel>& channel);\n\n");
  for (const Rpc& r : rpcs) {
    if (r.client_streaming) {
      p.Print("  ::boost::intrusive_ptr<::ozn::rpc::CallHandle<$Req$>> $rpc$(\n"
              "      ::ozn::rpc::CallObserver<$Resp$>* observer);\n"
              "  ::boost::intrusive_ptr<::ozn::rpc::CallHandle<$Req$>> $rpc$(\n"
              "      const ::ozn::rpc::ClientContext& context, ::ozn::rpc::CallObserver<$Resp$>* observer);\n",
              "Req", r.request, "Resp", r.response, "rpc", r.name);
    } else {
      p.Print("  ::boost::intrusive_ptr<::ozn::rpc::CallHandle<$Req$>> $rpc$(\n"
              "      const $Req$& request, ::ozn::rpc::CallObserver<$Resp$>* observer);\n"
              "  ::boost::intrusive_ptr<::ozn::rpc::CallHandle<$Req$>> $rpc$(\n"
              "      const ::ozn::rpc::ClientContext& context, const $Req$& request,\n"
              "      ::ozn::rpc::CallObserver<$Resp$>* observer);\n",
              "Req", r.request, "Resp", r.response, "rpc", r.name);
    }
  }
  p.Print("\n");
  p.Print(v,
          "  static constexpr const char* kServiceName = \"$S$\";\n"
          "  static constexpr const char* kFullServiceName = \"$full$\";\n");
  for (const Rpc& r : rpcs) p.Print("  static const ::ozn::rpc::RpcMethod _rpcmethod_$rpc$;\n", "rpc", r.name);
  p.Print("};\n\n");
}

void WriteSourceService(pb::io::Printer& p, const pb::ServiceDescriptor* service) {
  const std::vector<Rpc> rpcs = RpcsOf(service);
  std::map<std::string, std::string> v = {{"S", service->name()}};

  for (const Rpc& r : rpcs) {
    p.Print("const ::ozn::rpc::RpcMethod $S$::Stub::_rpcmethod_$rpc$(\n"
            "    \"$package$\", \"$S$\", \"$full$\", \"$rpc$\", \"$full$/$rpc$\",\n"
            "    ::ozn::rpc::RpcMethodType::$kind$, ::ozn::rpc::CallSide::CLIENT);\n",
            "S", service->name(), "rpc", r.name, "package", service->file()->package(), "full",
            service->full_name(), "kind", r.Kind());
  }
  p.Print(v,
          "\n$S$::Service::Service() = default;\n\n"
          "$S$::Service::~Service() { delete service_record; }\n\n"
          "::ozn::rpc::RpcService& $S$::Service::service() {\n"
          "  if (service_record != nullptr) return *service_record;\n");
  p.Print("  service_record = new ::ozn::rpc::RpcService(\"$full$\");\n", "full", service->full_name());
  for (const Rpc& r : rpcs) {
    p.Print("  service_record->methods.push_back(\n"
            "      new ::ozn::rpc::RpcServiceMethodT<$S$, $S$Methods<$S$Method_$rpc$>>(this, &$S$::Service::$rpc$));\n",
            "S", service->name(), "rpc", r.name);
  }
  p.Print("  return *service_record;\n}\n\n");

  p.Print(v,
          "$S$::Stub::Stub(const std::string& service, const std::string& endpoint,\n"
          "    const ::ozn::rpc::ClientContext& context,\n"
          "    const ::boost::shared_ptr<::ozn::rpc::Channel>& channel)\n"
          "    : ::ozn::rpc::StubBase(service, endpoint, context, channel) {}\n\n");
  for (const Rpc& r : rpcs) {
    std::map<std::string, std::string> m = v;
    m["rpc"] = r.name;
    m["Req"] = r.request;
    m["Resp"] = r.response;
    if (r.client_streaming) {
      p.Print(m,
              "::boost::intrusive_ptr<::ozn::rpc::CallHandle<$Req$>> $S$::Stub::$rpc$(\n"
              "    ::ozn::rpc::CallObserver<$Resp$>* observer) {\n"
              "  const ::ozn::rpc::ClientContext& context = this->context();\n"
              "  return ::ozn::rpc::client::AsyncStreamingCall<$Req$, $Resp$>(\n"
              "      channel(), _rpcmethod_$rpc$, context, observer);\n"
              "}\n\n"
              "::boost::intrusive_ptr<::ozn::rpc::CallHandle<$Req$>> $S$::Stub::$rpc$(\n"
              "    const ::ozn::rpc::ClientContext& context, ::ozn::rpc::CallObserver<$Resp$>* observer) {\n"
              "  return ::ozn::rpc::client::AsyncStreamingCall<$Req$, $Resp$>(\n"
              "      channel(), _rpcmethod_$rpc$, context, observer);\n"
              "}\n\n");
    } else {
      p.Print(m,
              "::boost::intrusive_ptr<::ozn::rpc::CallHandle<$Req$>> $S$::Stub::$rpc$(\n"
              "    const $Req$& request, ::ozn::rpc::CallObserver<$Resp$>* observer) {\n"
              "  const ::ozn::rpc::ClientContext& context = this->context();\n"
              "  return ::ozn::rpc::client::AsyncSimpleCall<$Req$, $Resp$>(\n"
              "      channel(), _rpcmethod_$rpc$, context, request, observer);\n"
              "}\n\n"
              "::boost::intrusive_ptr<::ozn::rpc::CallHandle<$Req$>> $S$::Stub::$rpc$(\n"
              "    const ::ozn::rpc::ClientContext& context, const $Req$& request,\n"
              "    ::ozn::rpc::CallObserver<$Resp$>* observer) {\n"
              "  return ::ozn::rpc::client::AsyncSimpleCall<$Req$, $Resp$>(\n"
              "      channel(), _rpcmethod_$rpc$, context, request, observer);\n"
              "}\n\n");
    }
  }
}

class BindingGenerator : public pb::compiler::CodeGenerator {
 public:
  bool Generate(const pb::FileDescriptor* file, const std::string& parameter,
                pb::compiler::GeneratorContext* context, std::string* error) const override {
    if (file->service_count() == 0) return true;
    const std::vector<std::string> problems = Problems(file);
    if (!problems.empty()) {
      for (const std::string& problem : problems) *error += problem + "\n";
      return false;
    }
    const std::string base = StripProto(file->name());
    {
      std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(base + ".rpc.pb.h"));
      pb::io::Printer p(out.get(), '$');
      p.Print("// Generated RPC bindings of $file$. Do not edit.\n"
              "#pragma once\n\n"
              "#include \"rpc/binding/binding.h\"\n"
              "#include \"$base$.pb.h\"\n\n",
              "file", file->name(), "base", base);
      OpenNamespace(p, file);
      for (int s = 0; s < file->service_count(); ++s) WriteHeaderService(p, file->service(s));
      CloseNamespace(p, file);
    }
    {
      std::unique_ptr<pb::io::ZeroCopyOutputStream> out(context->Open(base + ".rpc.pb.cc"));
      pb::io::Printer p(out.get(), '$');
      p.Print("// Generated RPC bindings of $file$. Do not edit.\n"
              "#include \"$base$.rpc.pb.h\"\n\n",
              "file", file->name(), "base", base);
      OpenNamespace(p, file);
      for (int s = 0; s < file->service_count(); ++s) WriteSourceService(p, file->service(s));
      CloseNamespace(p, file);
    }
    return true;
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  BindingGenerator generator;
  return pb::compiler::PluginMain(argc, argv, &generator);
}
