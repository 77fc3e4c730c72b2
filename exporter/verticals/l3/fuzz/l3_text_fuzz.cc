// Route targets, uuid texts and neighbour dumps from arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "exporter/verticals/l3/l3_text.h"
#include "talvor/ozn/core_types.pb.h"

// One input drives three parsers: the whole text as a route target, the router part of that split
// as a uuid, and the whole text again as a neighbour dump.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const ozn::exporter::l3::RouteTarget target = ozn::exporter::l3::SplitRouteTarget(text);
  talvor::ozn::UuidMsg uuid;
  ozn::exporter::l3::UuidMsgFromString(target.router, &uuid);
  size_t fields = 0;
  ozn::exporter::l3::ForEachArpLine(text, [&](ozn::exporter::l3::ArpLine, std::string_view ip, std::string_view mac) {
    fields += ip.size() + mac.size();
  });
  return fields > size ? 1 : 0;
}
