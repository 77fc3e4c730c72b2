/*
 * Reads a YAML host configuration into a HostProgramConfig and gathers messages about its content
 * instead of stopping at the first. LoadHostConfig reads a file and hands its text to
 * ParseHostConfig, which has libyaml build a node tree, walks the top-level keys and passes the
 * larger sections to the Read functions. They share one Reader, which looks up nodes, checks their
 * kind and appends errors with file and line. A value may be stored although an error was recorded
 * for it, so the result is fit for use only when true is returned.
 */
#include "platform/hxkhost/host_config.h"

#include <arpa/inet.h>
#include <yaml.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace hxk {

namespace {

// Borrows the document and the error list, so both must outlive it. The checking helpers record
// the error themselves before returning false, so callers need only skip the value.
class Reader {
 public:
  Reader(yaml_document_t* doc, std::string file, std::vector<std::string>* errors)
      : doc_(doc), file_(std::move(file)), errors_(errors) {}

  void Error(yaml_node_t* node, const std::string& text) {
    errors_->push_back(file_ + ":" + std::to_string(node ? node->start_mark.line + 1 : 0) + ": " +
                       text);
  }
  yaml_node_t* Node(int id) { return yaml_document_get_node(doc_, id); }
  // Copies by length, so zero bytes inside a value survive. Quoting is not looked at, and a key
  // with nothing after it gives an empty string and true, so callers that need text must test for
  // emptiness.
  bool Scalar(yaml_node_t* node, const std::string& what, std::string* out) {
    if (!node || node->type != YAML_SCALAR_NODE) {
      Error(node, what + " must be a single value");
      return false;
    }
    out->assign(reinterpret_cast<char*>(node->data.scalar.value), node->data.scalar.length);
    return true;
  }
  // Base 0 lets strtoull take 0x10 as 16 and 010 as 8. With sizes set, a trailing K, M or G scales
  // by powers of 1024: "2G" becomes 2 with scale 2^30, giving 2147483648. On failure *out is left
  // untouched.
  bool Number(yaml_node_t* node, const std::string& what, uint64_t max, uint64_t* out,
              bool sizes = false) {
    std::string text;
    if (!Scalar(node, what, &text)) return false;
    uint64_t scale = 1;
    if (sizes && !text.empty()) {
      switch (text.back()) {
        case 'K': scale = 1ull << 10; break;
        case 'M': scale = 1ull << 20; break;
        case 'G': scale = 1ull << 30; break;
      }
      if (scale != 1) text.pop_back();
    }
    // strtoull sets errno on overflow but does not clear it, so a stale value would make a good
    // number fail.
    errno = 0;
    char* end = nullptr;
    unsigned long long v = strtoull(text.c_str(), &end, 0);
    // The empty test catches a lone "K", which has no text left without its suffix. A leading
    // minus is refused because strtoull would wrap it to a large positive number. Comparing with
    // max / scale keeps the product below from overflowing.
    if (text.empty() || text[0] == '-' || *end != '\0' || errno != 0 || v > max / scale) {
      Error(node, what + " must be a number up to " + std::to_string(max));
      return false;
    }
    *out = v * scale;
    return true;
  }
  // Good entries are appended even when others fail. Callers may ignore the result, since each bad
  // entry has already recorded an error.
  bool List(yaml_node_t* node, const std::string& what, std::vector<std::string>* out) {
    if (!node || node->type != YAML_SEQUENCE_NODE) {
      Error(node, what + " must be a list");
      return false;
    }
    bool ok = true;
    for (yaml_node_item_t* i = node->data.sequence.items.start; i < node->data.sequence.items.top;
         ++i) {
      std::string s;
      if (Scalar(Node(*i), what + " entry", &s)) {
        out->push_back(s);
      } else {
        ok = false;
      }
    }
    return ok;
  }

 private:
  yaml_document_t* doc_;
  std::string file_;
  std::vector<std::string>* errors_;
};

// A scalar entry is short for a mapping with only a name. A nameless module is still appended, as
// its recorded error already fails the parse.
void ReadModules(Reader& r, yaml_node_t* node, std::vector<ModuleLoad>* out) {
  if (!node || node->type != YAML_SEQUENCE_NODE) {
    r.Error(node, "modules must be a list");
    return;
  }
  for (yaml_node_item_t* i = node->data.sequence.items.start; i < node->data.sequence.items.top;
       ++i) {
    yaml_node_t* entry = r.Node(*i);
    ModuleLoad load;
    if (entry && entry->type == YAML_SCALAR_NODE) {
      r.Scalar(entry, "module", &load.name);
      if (load.name.empty()) r.Error(entry, "module without a name");
      out->push_back(load);
      continue;
    }
    if (!entry || entry->type != YAML_MAPPING_NODE) {
      r.Error(entry, "a module is a name or {name, params}");
      continue;
    }
    for (yaml_node_pair_t* p = entry->data.mapping.pairs.start; p < entry->data.mapping.pairs.top;
         ++p) {
      std::string key;
      if (!r.Scalar(r.Node(p->key), "key", &key)) continue;
      yaml_node_t* value = r.Node(p->value);
      if (key == "name") {
        r.Scalar(value, "module name", &load.name);
      } else if (key == "params") {
        r.List(value, "params", &load.params);
      } else {
        r.Error(value, "unknown module key \"" + key + "\"");
      }
    }
    if (load.name.empty()) r.Error(entry, "module without a name");
    out->push_back(load);
  }
}

void ReadNetstacks(Reader& r, yaml_node_t* node, std::vector<NetstackConfig>* out) {
  if (!node || node->type != YAML_SEQUENCE_NODE) {
    r.Error(node, "netstacks must be a list");
    return;
  }
  for (yaml_node_item_t* i = node->data.sequence.items.start; i < node->data.sequence.items.top;
       ++i) {
    yaml_node_t* entry = r.Node(*i);
    NetstackConfig stack;
    if (entry && entry->type == YAML_SCALAR_NODE) {
      r.Scalar(entry, "netstack", &stack.name);
    } else if (entry && entry->type == YAML_MAPPING_NODE) {
      for (yaml_node_pair_t* p = entry->data.mapping.pairs.start;
           p < entry->data.mapping.pairs.top; ++p) {
        std::string key;
        if (!r.Scalar(r.Node(p->key), "key", &key)) continue;
        yaml_node_t* value = r.Node(p->value);
        if (key == "name") {
          r.Scalar(value, "netstack name", &stack.name);
        } else if (key == "netns") {
          r.Scalar(value, "netns", &stack.netns);
        } else {
          r.Error(value, "unknown netstack key \"" + key + "\"");
        }
      }
    } else {
      r.Error(entry, "a netstack is a name or {name, netns}");
      continue;
    }
    // Tested after both forms are read, so it covers the plain name and the mapping alike. The
    // length is in bytes, not characters of a multibyte encoding.
    if (stack.name.empty() || stack.name.size() > 31) {
      r.Error(entry, "a netstack name has 1 to 31 characters");
      continue;
    }
    for (const NetstackConfig& other : *out) {
      if (other.name == stack.name) r.Error(entry, "netstack \"" + stack.name + "\" twice");
    }
    out->push_back(stack);
  }
}

// The name and socket tests wait until the whole mapping is read, so the keys may come in either
// order. An entry that fails one is left out, and later names are compared only with peers that
// passed.
void ReadMigrationPeers(Reader& r, yaml_node_t* node, std::vector<MigrationPeer>* out) {
  if (!node || node->type != YAML_SEQUENCE_NODE) {
    r.Error(node, "migrationPeers must be a list");
    return;
  }
  for (yaml_node_item_t* i = node->data.sequence.items.start; i < node->data.sequence.items.top; ++i) {
    yaml_node_t* entry = r.Node(*i);
    if (!entry || entry->type != YAML_MAPPING_NODE) {
      r.Error(entry, "a migration peer is {name, socket}");
      continue;
    }
    MigrationPeer peer;
    for (yaml_node_pair_t* p = entry->data.mapping.pairs.start; p < entry->data.mapping.pairs.top; ++p) {
      std::string key;
      if (!r.Scalar(r.Node(p->key), "key", &key)) continue;
      yaml_node_t* value = r.Node(p->value);
      if (key == "name") {
        r.Scalar(value, "peer name", &peer.name);
      } else if (key == "socket") {
        r.Scalar(value, "peer socket", &peer.socket);
      } else {
        r.Error(value, "unknown migration peer key \"" + key + "\"");
      }
    }
    if (peer.name.empty() || peer.name.find_first_of(" \t") != std::string::npos) {
      r.Error(entry, "a migration peer needs a name of one word");
      continue;
    }
    // A path of this machine's, never something the peer's name could make.
    if (peer.socket.empty() || peer.socket[0] != '/' || peer.socket.size() >= kMaxPeerSocketPath) {
      r.Error(entry, "a migration peer's socket is an absolute path under " + std::to_string(kMaxPeerSocketPath) +
                         " characters");
      continue;
    }
    for (const MigrationPeer& other : *out)
      if (other.name == peer.name) r.Error(entry, "migration peer \"" + peer.name + "\" twice");
    out->push_back(peer);
  }
}

// The port keys are not listed here: SetPortKey judges each key with its value and supplies the
// message in why when it refuses. Each value must be a scalar.
void ReadPorts(Reader& r, yaml_node_t* node, std::vector<PortConfig>* out) {
  if (!node || node->type != YAML_SEQUENCE_NODE) {
    r.Error(node, "ports must be a list");
    return;
  }
  for (yaml_node_item_t* i = node->data.sequence.items.start; i < node->data.sequence.items.top; ++i) {
    yaml_node_t* entry = r.Node(*i);
    if (!entry || entry->type != YAML_MAPPING_NODE) {
      r.Error(entry, "a port is a mapping of port keys (name, uplink, zvPort, backend, ...)");
      continue;
    }
    PortConfig port;
    // Keeps the packet default from replacing a back end the file names. The default is applied
    // only after the loop, because the keys may come in any order.
    bool backendGiven = false;
    for (yaml_node_pair_t* p = entry->data.mapping.pairs.start; p < entry->data.mapping.pairs.top; ++p) {
      std::string key, s, why;
      if (!r.Scalar(r.Node(p->key), "key", &key)) continue;
      yaml_node_t* v = r.Node(p->value);
      if (!r.Scalar(v, key, &s)) continue;
      if (key == "name" && s.empty()) continue;  // reported below
      if (!SetPortKey(&port, key, s, &why)) r.Error(v, why);
      if (key == "backend") backendGiven = true;
    }
    if (port.name.empty()) r.Error(entry, "port without a name");
    // An interface named without a back end is read through a packet socket.
    if (!backendGiven && !port.ifname.empty()) port.backend = "packet";
    out->push_back(port);
  }
}

// The switch's name lists (its active uplinks): a u32 count, then each name
// zero-padded to 81 bytes.
constexpr size_t kNameListEntryBytes = 81;

// The count goes low byte first. The single name "a" gives 01 00 00 00, then 61 and 80 zero bytes:
// 85 bytes, written as 0x0100000061 and 160 more zeros. An empty list gives 0x00000000. resize
// would cut a name longer than an entry, so the caller checks the lengths.
std::string NameListValue(const std::vector<std::string>& names) {
  std::string bytes(4, '\0');
  const uint32_t count = static_cast<uint32_t>(names.size());
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(count >> (8 * i));
  for (const std::string& n : names) {
    std::string entry = n;
    entry.resize(kNameListEntryBytes, '\0');
    bytes += entry;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "0x";
  for (unsigned char c : bytes) {
    text += kHex[c >> 4];
    text += kHex[c & 0xf];
  }
  return text;
}

void ReadProperties(Reader& r, yaml_node_t* node, std::vector<std::pair<std::string, std::string>>* out) {
  if (!node || node->type != YAML_MAPPING_NODE) {
    r.Error(node, "properties must be a mapping of key: value");
    return;
  }
  for (yaml_node_pair_t* p = node->data.mapping.pairs.start; p < node->data.mapping.pairs.top; ++p) {
    std::string key, value;
    if (!r.Scalar(r.Node(p->key), "property key", &key)) continue;
    yaml_node_t* v = r.Node(p->value);
    if (v && v->type == YAML_SEQUENCE_NODE) {
      std::vector<std::string> names;
      if (!r.List(v, key, &names)) continue;
      // A bad length is only reported; the value is still built and stored, and the recorded error
      // fails the parse.
      for (const std::string& n : names)
        if (n.empty() || n.size() >= kNameListEntryBytes) r.Error(v, key + ": a name has 1 to 80 characters");
      value = NameListValue(names);
    } else if (!r.Scalar(v, key, &value)) {
      continue;
    }
    if (key.empty() || key.find_first_of(" \t") != std::string::npos ||
        value.empty() || value.find_first_of(" \t") != std::string::npos) {
      r.Error(v, "property \"" + key + "\": key and value are single words");
      continue;
    }
    out->emplace_back(key, value);
  }
}

// Scalar keys overwrite and the ports and properties sections append, so a repeated name replaces
// the first while a repeated ports list adds to it.
void ReadPortsets(Reader& r, yaml_node_t* node, std::vector<PortsetConfig>* out) {
  if (!node || node->type != YAML_SEQUENCE_NODE) {
    r.Error(node, "portsets must be a list");
    return;
  }
  for (yaml_node_item_t* i = node->data.sequence.items.start; i < node->data.sequence.items.top; ++i) {
    yaml_node_t* entry = r.Node(*i);
    if (!entry || entry->type != YAML_MAPPING_NODE) {
      r.Error(entry, "a portset is {name, class, gnsId, size, ports}");
      continue;
    }
    PortsetConfig ps;
    for (yaml_node_pair_t* p = entry->data.mapping.pairs.start; p < entry->data.mapping.pairs.top; ++p) {
      std::string key;
      if (!r.Scalar(r.Node(p->key), "key", &key)) continue;
      yaml_node_t* v = r.Node(p->value);
      uint64_t n = 0;
      if (key == "name") {
        r.Scalar(v, "portset name", &ps.name);
      } else if (key == "class") {
        r.Scalar(v, key, &ps.className);
      } else if (key == "gnsId") {
        r.Scalar(v, key, &ps.gnsId);
      } else if (key == "size") {
        if (r.Number(v, key, 4096, &n)) ps.size = uint32_t(n);
      } else if (key == "version") {
        if (r.Number(v, key, 0xffffffffu, &n)) ps.version = uint32_t(n);
      } else if (key == "mtu") {
        if (r.Number(v, key, 9000, &n)) {
          // Number has only an upper bound, so the lower one is tested here: 67 is reported and
          // leaves ps.mtu as it was, 68 is stored.
          if (n < 68) r.Error(v, "mtu must be 68 to 9000");
          else ps.mtu = uint32_t(n);
        }
      } else if (key == "alias") {
        r.Scalar(v, key, &ps.alias);
      } else if (key == "ports") {
        ReadPorts(r, v, &ps.ports);
      } else if (key == "properties") {
        ReadProperties(r, v, &ps.properties);
      } else {
        r.Error(v, "unknown portset key \"" + key + "\"");
      }
    }
    if (ps.name.empty()) r.Error(entry, "portset without a name");
    out->push_back(ps);
  }
}

}  // namespace

// Binary mode hands the parser the bytes unchanged. If reading fails, one error is added and *out
// is left untouched.
bool LoadHostConfig(const std::string& path, HostProgramConfig* out,
                    std::vector<std::string>* errors) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  if (!file || !(text << file.rdbuf())) {
    errors->push_back(path + ": cannot open");
    return false;
  }
  return ParseHostConfig(text.str(), path, out, errors);
}

// Fills *out in place, so keys absent from the text keep the values the caller put there. Success
// means that errors did not grow: with 2 entries before and 2 after, the result is true.
bool ParseHostConfig(std::string_view text, const std::string& path, HostProgramConfig* out,
                     std::vector<std::string>* errors) {
  size_t before = errors->size();
  yaml_parser_t parser;
  yaml_document_t doc;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // On failure libyaml has already freed the partial document, so only the parser is deleted here.
  // A syntax error ends the parse with this one message, unlike the content errors below.
  if (!yaml_parser_load(&parser, &doc)) {
    errors->push_back(path + ":" + std::to_string(parser.problem_mark.line + 1) + ": " +
                      (parser.problem ? parser.problem : "not YAML"));
    yaml_parser_delete(&parser);
    return false;
  }
  Reader r(&doc, path, errors);
  yaml_node_t* top = yaml_document_get_root_node(&doc);
  if (!top || top->type != YAML_MAPPING_NODE) {
    r.Error(top, "the file must hold a mapping");
  } else {
    HostConfig& h = out->host;
    for (yaml_node_pair_t* p = top->data.mapping.pairs.start; p < top->data.mapping.pairs.top;
         ++p) {
      std::string key;
      if (!r.Scalar(r.Node(p->key), "key", &key)) continue;
      yaml_node_t* v = r.Node(p->value);
      uint64_t n;
      std::string s;
      if (key == "name") {
        r.Scalar(v, key, &h.name);
      } else if (key == "root") {
        if (r.Scalar(v, key, &s)) h.root = s;
      } else if (key == "pcpus") {
        if (r.Number(v, key, 256, &n)) {
          // Zero passes Number, so it is reported here. It is still stored, as is a wrong
          // buildType below; the false result tells the caller.
          if (n == 0) r.Error(v, "pcpus must be at least 1");
          h.pcpus = unsigned(n);
        }
      } else if (key == "machineMemory") {
        if (r.Number(v, key, UINT64_MAX, &n, true)) h.machineMemory = n;
      } else if (key == "buildType") {
        if (r.Scalar(v, key, &s)) {
          if (s != "RELEASE" && s != "BETA" && s != "DEBUG") {
            r.Error(v, "buildType must be RELEASE, BETA or DEBUG");
          }
          h.buildType = s;
        }
      } else if (key == "ntp") {
        if (r.Scalar(v, key, &s)) {
          if (s != "true" && s != "false") r.Error(v, "ntp must be true or false");
          out->ntpWorking = s == "true";
        }
      } else if (key == "pktfilAgentPort") {
        if (r.Number(v, key, UINT32_MAX, &n)) out->pktfilAgentPort = uint32_t(n);
      } else if (key == "pktfilAgentTcp") {
        if (r.Scalar(v, key, &s)) {
          const size_t colon = s.rfind(':');
          in_addr a{};
          char* end = nullptr;
          const unsigned long port = colon == std::string::npos ? 0 : std::strtoul(s.c_str() + colon + 1, &end, 10);
          // The colon test must come first: without a colon, end is still null and *end would read
          // through it. When end equals the start of the port text, no digits were found, as with
          // "ADDRESS:".
          if (colon == std::string::npos || inet_pton(AF_INET, s.substr(0, colon).c_str(), &a) != 1 ||
              end == s.c_str() + colon + 1 || *end != '\0' || port > 65535) {
            r.Error(v, "pktfilAgentTcp must be an IPv4 address and a port, ADDRESS:PORT");
          } else {
            out->pktfilAgentTcpAddress = s.substr(0, colon);
            out->pktfilAgentTcpPort = uint16_t(port);
          }
        }
      } else if (key == "seed") {
        if (r.Number(v, key, UINT32_MAX, &n)) h.seed = uint32_t(n);
      } else if (uint32_t* bound = key == "deviceOpens"          ? &out->deviceOpens
                                   : key == "deviceOpensPerPeer" ? &out->deviceOpensPerPeer
                                   : key == "gricomPeers"        ? &out->gricomPeers
                                   : key == "adminClients"       ? &out->adminClients
                                                                 : nullptr) {
        // bound points at the field of one of four keys that share this rule. For other keys it is
        // null and the chain goes on to the next test.
        if (r.Number(v, key, UINT32_MAX, &n)) {
          if (n == 0) r.Error(v, key + " must be at least 1");
          *bound = uint32_t(n);
        }
      } else if (key == "modulePath") {
        std::vector<std::string> dirs;
        r.List(v, key, &dirs);
        for (auto& d : dirs) h.modulePath.emplace_back(d);
      } else if (key == "options") {
        if (!v || v->type != YAML_MAPPING_NODE) {
          r.Error(v, "options must be a mapping of \"Group/Name\": value");
          continue;
        }
        for (yaml_node_pair_t* o = v->data.mapping.pairs.start; o < v->data.mapping.pairs.top; ++o) {
          std::string name, value;
          if (!r.Scalar(r.Node(o->key), "option name", &name) ||
              !r.Scalar(r.Node(o->value), "option value", &value)) {
            continue;
          }
          // The first slash splits, so A/B/C passes, while /B (slash at 0) and A/ (slash at 1,
          // size 2) do not. The whole name, slash included, is the key in h.options, and a
          // repeated option takes the later value.
          size_t slash = name.find('/');
          if (slash == std::string::npos || slash == 0 || slash + 1 == name.size()) {
            r.Error(r.Node(o->key), "option \"" + name + "\" is not Group/Name");
            continue;
          }
          h.options[name] = value;
        }
      } else if (key == "modules") {
        ReadModules(r, v, &out->modules);
      } else if (key == "netstacks") {
        ReadNetstacks(r, v, &out->netstacks);
      } else if (key == "portsets") {
        ReadPortsets(r, v, &out->portsets);
      } else if (key == "migrationPeers") {
        ReadMigrationPeers(r, v, &out->migrationPeers);
      } else {
        r.Error(v, "unknown key \"" + key + "\"");
      }
    }
  }
  // The strings were copied out of the nodes, so the tree can go. r still points at doc and must
  // not be used after this.
  yaml_document_delete(&doc);
  yaml_parser_delete(&parser);
  return errors->size() == before;
}

}  // namespace hxk
