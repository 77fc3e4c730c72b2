#include "platform/hxkdev/hxklink_framing.h"

#include <cstring>

namespace hxk::dev {

bool HxklinkFramer::Take(const uint8_t* bytes, size_t n, const Deliver& deliver) {
  held_.insert(held_.end(), bytes, bytes + n);
  size_t at = 0;
  bool keep = true;
  while (held_.size() - at >= sizeof(HxklinkHeader)) {
    HxklinkHeader h;
    std::memcpy(&h, held_.data() + at, sizeof h);
    const size_t total = h.Length();
    if (total < sizeof h) {
      deliver(held_.data() + at, sizeof h);
      keep = false;
      at = held_.size();
      break;
    }
    if (held_.size() - at < total) break;
    deliver(held_.data() + at, total);
    at += total;
  }
  held_.erase(held_.begin(), held_.begin() + static_cast<long>(at));
  return keep;
}

void HxklinkFramer::End(const Deliver& deliver) {
  if (!held_.empty() && held_.size() < sizeof(HxklinkHeader)) deliver(held_.data(), held_.size());
  held_.clear();
}

}  // namespace hxk::dev
