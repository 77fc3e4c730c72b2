// The connection list: tuples owned and kept in the byte order of their 40
// bytes, written back to back.
#include <arpa/inet.h>

#include <cstring>

#include "lumofw/connection_cmds.h"
#include "lumofw/exceptions.h"

namespace LumoFirewall {

namespace {

std::string EndText(const uint8_t* address, uint16_t port) {
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, address, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(port));
}

}  // namespace

bool CLumoFWConnectionCompare::operator()(const FWConnection_* a, const FWConnection_* b) const {
  return std::memcmp(a, b, sizeof(FWConnection_)) < 0;
}

CLumoFWConnectionList::~CLumoFWConnectionList() {
  for (const FWConnection_* r : m_records) delete r;
}

unsigned CLumoFWConnectionList::getMsgSize() const {
  const unsigned long long size = 1ull * FW_CONN_RECORD_SIZE * m_records.size();
  if (size > 0xffffffffull) throw CIntegerOverflowException("connection count overflows", long(m_records.size()));
  return unsigned(size);
}

std::string CLumoFWConnectionList::toString() const {
  std::string out = "{";
  bool first = true;
  for (const FWConnection_* r : m_records) {
    if (!first) out += ",";
    first = false;
    out += " from " + EndText(r->src, r->srcPort) + " to " + EndText(r->dst, r->dstPort);
  }
  return out + "}";
}

bool CLumoFWConnectionList::toMessage(void* buffer, unsigned length, unsigned* written) {
  if (length < getMsgSize()) return false;
  auto* at = static_cast<uint8_t*>(buffer);
  unsigned done = 0;
  for (const FWConnection_* r : m_records) {
    std::memcpy(at + done, r, sizeof *r);
    done += FW_CONN_RECORD_SIZE;
  }
  if (written) *written = done;
  return true;
}

bool CLumoFWConnectionList::operator<(const CLumoFWConnectionList& other) const {
  if (getType() != other.getType()) return getType() < other.getType();
  throw CUnsupportedException("compare two connection list");
}

bool CLumoFWConnectionList::addConnection(const FWConnection_* record) {
  if (!m_records.insert(record).second) delete record;
  return true;
}

}  // namespace LumoFirewall
