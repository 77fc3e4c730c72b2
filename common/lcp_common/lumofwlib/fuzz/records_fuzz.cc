// Records the firewall module returns: a protocol match element, an action
// record, a whole rule record or a container's TLV chain (the first byte
// picks; a chain is also read as an attribute profile), read back into
// objects that are then printed and written again.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "lumofw/container.h"
#include "lumofw/exceptions.h"
#include "lumofw/l7_attribute.h"
#include "lumofw/rule_builder.h"

using namespace LumoFirewall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t form = data[0] % 4;
  std::vector<uint8_t> in(data + 1, data + size);
  try {
    if (form == 0) {
      std::unique_ptr<CLumoFWProtocolSpec> s(CLumoFWProtocolSpecFactory::newFromMsgBuf(in.data(), unsigned(in.size())));
      if (s) {
        (void)s->toString();
        std::vector<uint8_t> out(s->getMsgSize());
        s->toMessage(out.data(), unsigned(out.size()), nullptr);
      }
    } else if (form == 1) {
      unsigned used = 0;
      std::unique_ptr<CLumoFWRuleAction> a(CLumoFWRuleActionFactory::newFromMsgBuf(in.data(), unsigned(in.size()), &used));
      if (a) {
        (void)a->toString();
        fw_rule_action_ out;
        a->toMessage(&out, sizeof out, nullptr);
      }
    } else if (form == 3) {
      // The chain sits at the end of its allocation so a read past it shows.
      std::unique_ptr<CLumoFWContainer> c(CLumoFWContainer::BuildContainer(
          "fuzz", kContainerAttrProfile, reinterpret_cast<const FWtlvChain*>(in.data()), unsigned(in.size())));
      if (c) {
        (void)c->toString();
        std::vector<uint8_t> out(c->getMsgSize());
        c->toMessage(out.data(), unsigned(out.size()), nullptr);
      }
      // A profile keeps what it read before a bad element, and indexes it.
      CLumoFWAttrProfile p("fuzz");
      p.parseTLVChain(reinterpret_cast<const FWtlvChain*>(in.data()), unsigned(in.size()));
      (void)p.toString();
    } else if (in.size() >= sizeof(FWRule_)) {
      FWRule_ record;
      std::memcpy(&record, in.data(), sizeof record);
      std::unique_ptr<CLumoFWRule> r(CLumoFWRuleFactory::newFromMsgBuf(&record));
      if (r) {
        (void)r->toString();
        (void)r->toString2();
        FWRule_ out;
        r->toMessage(&out, sizeof out, nullptr);
      }
    }
  } catch (const CLumoFWException&) {
    // refused record
  }
  return 0;
}
