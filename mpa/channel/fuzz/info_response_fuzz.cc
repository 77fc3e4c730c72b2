// Responses of the node proxy's appliance-proxy information service as the
// client takes them: an input is a run of responses, each a little-endian
// 16-bit length and the encoded message. One client lives for the whole
// run (its providers start threads), never started, so nothing is dialled;
// an update callback reads the list back the way the stub layer does.
//
// Besides staying inside its memory, the client must hold what the last
// response listed up to its first incomplete entry, and name as master
// only a hub of that list flagged so: the fuzzer aborts otherwise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "mpa/channel/tn_proxy_client.h"

namespace {

using ozn::TnProxyClientCommon;
using talvor::ozn::messaging::ApplProxyInfoRspMsg;

constexpr size_t kLengthBytes = 2;

TnProxyClientCommon& Client() {
  static const auto client = [] {
    auto made = boost::make_shared<TnProxyClientCommon>("fuzz", "tcp://127.0.0.1:1", "tcp://127.0.0.1:1");
    made->SetUpdateStubs("fuzz", [raw = made.get()] {
      const auto hubs = raw->getVozUuidMasterMap();
      const std::string master = raw->getMasterVozUuid();
      if (!master.empty() && (hubs.count(master) == 0 || !hubs.at(master))) std::abort();
    });
    return made;
  }();
  return *client;
}

// The list a response should leave behind: its entries, later ones
// winning, up to the first without id or master flag.
TnProxyClientCommon::VozMap Expected(const ApplProxyInfoRspMsg& rsp) {
  TnProxyClientCommon::VozMap hubs;
  for (const auto& entry : rsp.applproxy_info()) {
    if (!entry.has_id()) break;
    const std::string text = ozn::UuidMsgText(entry.id());
    if (!entry.has_master()) break;
    hubs[text] = entry.master();
  }
  return hubs;
}

void Take(const ApplProxyInfoRspMsg& rsp) {
  auto& client = Client();
  const auto before = client.getVozUuidMasterMap();
  client.TakeResponse(rsp);
  const auto after = client.getVozUuidMasterMap();
  // An empty list leaves the last one in place.
  const auto expected = rsp.applproxy_info_size() == 0 ? before : Expected(rsp);
  if (after != expected) std::abort();
  if (rsp.has_host_uuid() && client.getTnUuidStr() != ozn::UuidMsgText(rsp.host_uuid())) std::abort();
  (void)client.GetProductVersion().ByteSizeLong();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (size - at >= kLengthBytes) {
    const size_t length = data[at] | static_cast<size_t>(data[at + 1]) << 8;
    at += kLengthBytes;
    const size_t n = length < size - at ? length : size - at;
    ApplProxyInfoRspMsg rsp;
    if (rsp.ParseFromArray(data + at, static_cast<int>(n))) Take(rsp);
    at += n;
  }
  return 0;
}
