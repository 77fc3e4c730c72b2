/*
 * Turns a vNIC's port keys and filter states into one line of space-separated words, and such
 * words back into a PortConfig and states. Escaping keeps spaces, '%' and '=' out of names and
 * values, so the line splits into the same words it was built from. Both directions must agree on
 * key names and on defaults, because empty values are not sent and the parser starts from a
 * default PortConfig.
 */
#include "platform/hxkhost/vnic_transfer.h"

#include <cctype>

namespace hxk {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kStateKey[] = "state";

// Takes unsigned char because isalnum is undefined for negative values. ':' passes unescaped,
// which the parsing of state words has to allow for.
bool Plain(unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == ':' || c == ',' || c == '-'; }

std::string Escape(const std::string& s) {
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 as an index into kHex; a space (0x20) becomes
  // "%20".
  for (unsigned char c : s) {
    if (Plain(c)) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Clears out before reading s, so the two must not be the same string. On false, out holds the
// part decoded so far.
bool Unescape(const std::string& s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out->push_back(s[i]);
      continue;
    }
    // Two digits must follow the '%': in "%2" i + 2 equals the size and the text is refused.
    if (i + 2 >= s.size()) return false;
    const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(char(hi << 4 | lo));
    i += 2;
  }
  return true;
}

bool HexBytes(const std::string& s, std::vector<uint8_t>* out) {
  // Two digits make a byte, so "0aff" gives 0x0a, 0xff. Empty text passes as an empty state.
  if (s.size() % 2) return false;
  out->clear();
  out->reserve(s.size() / 2);
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(uint8_t(hi << 4 | lo));
  }
  return true;
}

void Key(std::string* line, const char* key, const std::string& value) {
  // An omitted key leaves the receiver's default, so an empty backend arrives as "none".
  if (!value.empty()) *line += std::string(" ") + key + "=" + Escape(value);
}

}  // namespace

std::string ArriveRequest(const std::string& portset, const PortConfig& p,
                          const std::vector<net::PktfilFilterState>& states) {
  std::string line = "vnic arrive " + Escape(portset) + " " + Escape(p.name);
  Key(&line, "uplink", p.uplink ? "true" : "false");
  Key(&line, "zvPort", p.zvPort);
  Key(&line, "backend", p.backend);
  Key(&line, "ifname", p.ifname);
  Key(&line, "netns", p.netns);
  Key(&line, "mac", p.mac);
  Key(&line, "vm", p.vm);
  Key(&line, "index", std::to_string(p.index));
  Key(&line, "alias", p.alias);
  Key(&line, "vlanOffload", p.vlanOffload ? "true" : "false");
  Key(&line, "link", p.linkUp ? "up" : "down");
  Key(&line, "vifId", p.vifId);
  Key(&line, "client", p.hxknic ? "hxknic" : "vnic");
  // -1 is left out and is also the receiver's default; 0 is a real value and is sent.
  if (p.vlan >= 0) Key(&line, "vlan", std::to_string(p.vlan));
  Key(&line, "rxfilter", p.rxfilter);
  for (const net::PktfilFilterState& s : states) {
    line += std::string(" ") + kStateKey + "=" + Escape(s.agent) + ":";
    for (uint8_t b : s.state) {
      line += kHex[b >> 4];
      line += kHex[b & 15];
    }
  }
  return line;
}

bool ParseArrive(const std::vector<std::string>& w, std::string* portset, PortConfig* port,
                 std::vector<net::PktfilFilterState>* states, std::string* why) {
  if (w.size() < 4) {
    *why = "vnic arrive PORTSET NAME [key=value ...]";
    return false;
  }
  std::string name;
  if (!Unescape(w[2], portset) || !Unescape(w[3], &name)) {
    *why = "bad escape in the portset or port name";
    return false;
  }
  *port = PortConfig{};
  port->name = name;
  states->clear();
  for (size_t i = 4; i < w.size(); ++i) {
    // The first '=' is the separator, since any in a value travels as "%3d".
    const size_t eq = w[i].find('=');
    if (eq == std::string::npos) {
      *why = "key=value expected: " + w[i];
      return false;
    }
    const std::string key = w[i].substr(0, eq);
    std::string value;
    if (key == kStateKey) {
      const std::string v = w[i].substr(eq + 1);
      // The last colon, because an agent's name may contain some and the hex digits cannot.
      const size_t colon = v.rfind(':');
      net::PktfilFilterState s;
      if (colon == std::string::npos || !Unescape(v.substr(0, colon), &s.agent) || s.agent.empty() ||
          !HexBytes(v.substr(colon + 1), &s.state)) {
        *why = "state must be AGENT:HEX";
        return false;
      }
      // The key may repeat, once per filter, and the order of the line is kept.
      states->push_back(std::move(s));
      continue;
    }
    if (!Unescape(w[i].substr(eq + 1), &value)) {
      *why = "bad escape in " + key;
      return false;
    }
    // A refusal leaves port and states partly filled, so they are usable only after true.
    if (!SetPortKey(port, key, value, why)) return false;
  }
  return true;
}

}  // namespace hxk
