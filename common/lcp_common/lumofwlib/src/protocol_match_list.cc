// Lists of protocol matches, their connection and port areas, and the
// factory that reads a match back from an element.
#define LUMOFW_UNIT "LumoFWProtocolSpecList"
#include <arpa/inet.h>

#include <cstring>
#include <memory>

#include "lumofw/exceptions.h"
#include "lumofw/log.h"
#include "lumofw/protocol.h"

namespace LumoFirewall {

namespace {

constexpr unsigned kFlagsSlot = 4, kOptionsSlot = 12;

uint16_t HeaderAt(const uint8_t* at) {
  uint16_t h;
  std::memcpy(&h, at, 2);
  return h;
}
void PutHeader(uint8_t* at, uint16_t h) { std::memcpy(at, &h, 2); }
FWProtocolSpecType_t TypeOf(uint16_t header) { return (header >> 3) & 0xFF; }
uint16_t BE(const uint8_t* at) {
  uint16_t v;
  std::memcpy(&v, at, 2);
  return ntohs(v);
}
uint64_t KindBit(int objectType) { return uint64_t(1) << (objectType - kObjSpecMin); }

}  // namespace

CLumoFWProtocolSpecList::CLumoFWProtocolSpecList(uint8_t dir) : m_dir(dir) {
  if (dir >= 3) throw CInvalidProtocolSpecDirException(dir);
}

CLumoFWProtocolSpecList::~CLumoFWProtocolSpecList() {
  for (CLumoFWProtocolSpec* s : m_specs) delete s;
}

void CLumoFWProtocolSpecList::addSpec(CLumoFWProtocolSpec* match) {
  std::unique_ptr<CLumoFWProtocolSpec> owned(match);
  const int type = match->getType();
  if (m_kinds & KindBit(type)) throw CDuplicateProtocolSpecException(type);
  m_specs.push_back(owned.release());
  m_kinds |= KindBit(type);
}

std::vector<CLumoFWProtocolSpec*> CLumoFWProtocolSpecList::releaseSpecs() {
  std::vector<CLumoFWProtocolSpec*> out;
  out.swap(m_specs);
  m_kinds = 0;
  return out;
}

void CLumoFWProtocolSpecList::remove(size_t i) {
  m_kinds &= ~KindBit(m_specs[i]->getType());
  delete m_specs[i];
  m_specs.erase(m_specs.begin() + long(i));
}

void CLumoFWProtocolSpecList::deleteSpec(FWProtocolSpecType_t type) {
  for (size_t i = 0; i < m_specs.size(); ++i) {
    if (m_specs[i]->getSpecType() != type) continue;
    LUMOFW_DEBUG(kLogProtocol, 0, "Remove protocol spec %d\n\n", type);
    remove(i);
    return;
  }
}

unsigned CLumoFWProtocolSpecList::getSpecCount(FWProtocolSpecType_t type) const {
  if (type == FW_SPEC_NONE) return unsigned(m_specs.size());
  unsigned n = 0;
  for (const CLumoFWProtocolSpec* s : m_specs) n += s->getSpecType() == type;
  return n;
}

unsigned CLumoFWProtocolSpecList::countSpecs(uint32_t types) const {
  unsigned n = 0;
  for (const CLumoFWProtocolSpec* s : m_specs) {
    const unsigned type = s->getSpecType();
    n += type < 32 && ((types >> type) & 1u);
  }
  return n;
}

void CLumoFWProtocolSpecList::setDir(uint8_t dir) {
  if (dir >= 3) throw CInvalidProtocolSpecDirException(dir);
  m_dir = dir;
  for (CLumoFWProtocolSpec* s : m_specs) s->setDir(dir);
}

std::string CLumoFWProtocolSpecList::toString() const {
  if (m_specs.empty()) return "";
  if (m_specs.size() == 1) return m_specs[0]->toString();
  std::string out = "with {";
  for (size_t i = 0; i < m_specs.size(); ++i) out += (i ? ", " : "") + m_specs[i]->toString();
  return out + "}";
}

bool CLumoFWProtocolSpecList::toMessage(void* buffer, unsigned length, unsigned* written) {
  if (m_portList) return toMessage2(buffer, length, written);
  if (length < FW_CONN_AREA_SIZE) return false;
  auto* area = static_cast<uint8_t*>(buffer);
  std::memset(area, 0, FW_CONN_AREA_SIZE);
  for (CLumoFWProtocolSpec* s : m_specs) {
    const int type = s->getType();
    unsigned slot = 0;
    const char* what = nullptr;
    switch (type) {
      case kObjSpecTCPFlags: slot = kFlagsSlot; what = "tcp flags"; break;
      case kObjSpecICMPType: slot = kFlagsSlot; what = "icmp type"; break;
      case kObjSpecTCPOptions: slot = kOptionsSlot; what = "tcp options"; break;
      case kObjSpecStateless: what = "stateless"; break;
      case kObjSpecDSCP: what = "dscp"; break;
      case kObjSpecStrict: what = "strict"; break;
      case kObjSpecSloppy: what = "sloppy"; break;
      default: continue;  // ports go in the port areas
    }
    if (slot != 0) {
      const FWProtocolSpecType_t held = TypeOf(HeaderAt(area + slot));
      if (held != FW_SPEC_NONE && held != s->getSpecType()) throw CDuplicateProtocolSpecException(type);
      PutHeader(area + slot, s->header());
      s->toMessage(area + slot + 2, FW_CONN_AREA_SIZE - slot - 2, nullptr);
    } else {
      s->toMessage(area, FW_CONN_AREA_SIZE, nullptr);
    }
    LUMOFW_DEBUG(kLogProtocol, 1, "wrote protocol spec: %s\n", what);
  }
  if (written) *written = FW_CONN_AREA_SIZE;
  return true;
}

bool CLumoFWProtocolSpecList::toMessage2(void* buffer, unsigned length, unsigned* written) {
  if (length < FW_PORT_AREA_SIZE) return false;
  auto* area = static_cast<uint8_t*>(buffer);
  std::memset(area, 0, FW_PORT_AREA_SIZE);
  for (CLumoFWProtocolSpec* s : m_specs) {
    const int type = s->getType();
    const char* what = type == kObjSpecL4Port        ? "l4port"
                       : type == kObjSpecL4PortRange ? "l4port range"
                       : type == kObjSpecL4PortSet   ? "l4port set"
                                                     : nullptr;
    if (what == nullptr) continue;
    if (TypeOf(HeaderAt(area)) != FW_SPEC_NONE) throw CDuplicateProtocolSpecException(type);
    PutHeader(area, s->header());
    s->toMessage(area + 2, FW_PORT_AREA_SIZE - 2, nullptr);
    LUMOFW_DEBUG(kLogProtocol, 1, "wrote protocol spec: %s\n", what);
  }
  if (written) *written = FW_PORT_AREA_SIZE;
  return true;
}

bool CLumoFWProtocolSpecList::mergeSpecList(CLumoFWProtocolSpecList& other) {
  if (m_specs.size() > 1 || other.m_specs.size() > 1) {
    LUMOFW_DEBUG(kLogProtocol, 1, "Unexpected list sizes: m_spec_list(%u), speclist.m_spec_list(%u). Ignored.",
                 unsigned(m_specs.size()), unsigned(other.m_specs.size()));
    return false;
  }
  if (m_dir != FW_SPEC_DIR_DST || m_specs.empty()) return false;
  auto* set = dynamic_cast<CLumoFWProtocolSpecL4PortSet*>(m_specs[0]);
  if (set == nullptr) {
    std::unique_ptr<CLumoFWProtocolSpecL4PortSet> made(new CLumoFWProtocolSpecL4PortSet(FW_SPEC_DIR_DST, false));
    if (auto* p = dynamic_cast<CLumoFWProtocolSpecL4Port*>(m_specs[0])) made->addPort(p->port());
    else if (auto* r = dynamic_cast<CLumoFWProtocolSpecL4PortRange*>(m_specs[0])) made->addPortRange(r->low(), r->high());
    else return false;
    remove(0);
    set = made.get();
    addSpec(made.release());
  }
  if (other.m_specs.empty()) return true;
  try {
    bool added;
    if (auto* p = dynamic_cast<CLumoFWProtocolSpecL4Port*>(other.m_specs[0])) {
      added = set->addPort(p->port());
    } else if (auto* r = dynamic_cast<CLumoFWProtocolSpecL4PortRange*>(other.m_specs[0])) {
      added = set->addPortRange(r->low(), r->high());
    } else {
      LUMOFW_DEBUG(kLogProtocol, 1, "Unexpected spec type: %u, ignored", unsigned(other.m_specs[0]->getSpecType()));
      return false;
    }
    if (!added) return false;
  } catch (const CTooManyL4PortException&) {
    LUMOFW_DEBUG(kLogProtocol, 1, "addPort: too many ports.");
    return false;
  } catch (...) {
    LUMOFW_DEBUG(kLogProtocol, 1, "addPort: unknown issue.");
    return false;
  }
  other.remove(0);
  return true;
}

// ---- Factory ----

CLumoFWProtocolSpec* CLumoFWProtocolSpecFactory::newFromMsgBuf(const void* buffer, unsigned length) {
  if (buffer == nullptr || length < 2) return nullptr;
  const auto* b = static_cast<const uint8_t*>(buffer);
  const uint16_t header = HeaderAt(b);
  const FWProtocolSpecType_t type = TypeOf(header);
  if (type == FW_SPEC_NONE) return nullptr;
  if (type > FW_SPEC_ICMP) throw CUnknownProtocolSpecTypeException(type);
  static const unsigned kPayload[] = {0, 2, 6, 36, 6, 42, 6};
  const unsigned payload = length - 2;
  if (payload < kPayload[type]) throw CInsufficientMsgBufException(kPayload[type], payload);
  const uint8_t dir = header & 0x3;
  const bool negate = header & 0x4;
  const uint8_t* p = b + 2;
  switch (type) {
    case FW_SPEC_L4PORT: return new CLumoFWProtocolSpecL4Port(dir, BE(p), negate);
    case FW_SPEC_L4PORT_RANGE: return new CLumoFWProtocolSpecL4PortRange(dir, BE(p), BE(p + 2), negate);
    case FW_SPEC_L4PORT_SET: {
      uint16_t slots[FW_PORT_SET_SLOTS];
      for (unsigned i = 0; i < FW_PORT_SET_SLOTS; ++i) slots[i] = BE(p + 2 + 2 * i);
      uint16_t bitmap;
      std::memcpy(&bitmap, p + 32, 2);
      return new CLumoFWProtocolSpecL4PortSet(dir, slots, p[0] & 0x0F, bitmap, negate);
    }
    case FW_SPEC_TCP_FLAGS: {
      uint16_t flags;
      std::memcpy(&flags, p, 2);
      return new CLumoFWProtocolSpecTCPFlags(dir, uint16_t(flags & 0x1FF), negate);
    }
    case FW_SPEC_TCP_OPTIONS: {
      uint16_t n;
      std::memcpy(&n, p, 2);
      return new CLumoFWProtocolSpecTCPOptions(dir, p + 2, n, negate);
    }
    default:
      if (p[0] & 2) return new CLumoFWProtocolSpecICMPType(dir, p[4], p[5], negate);
      return new CLumoFWProtocolSpecICMPType(dir, p[4], negate);
  }
}

CLumoFWProtocolSpec* CLumoFWProtocolSpecFactory::newL4PortSpecFromString(uint8_t dir, const char* text) {
  const std::string t = text ? text : "";
  if (t.find('-') != std::string::npos || t.find(':') != std::string::npos) {
    return new CLumoFWProtocolSpecL4PortRange(dir, text);
  }
  if (t.find(',') != std::string::npos) return new CLumoFWProtocolSpecL4PortSet(dir, text);
  return new CLumoFWProtocolSpecL4Port(dir, text);
}

}  // namespace LumoFirewall
