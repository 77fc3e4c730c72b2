#include "agents/config/dfw/dfw_rule_containers.h"

#include "agents/config/dfw/dfw_text.h"

namespace CfgAgent {

namespace {

constexpr int kWordBytes = 8;

void PutWord(uint64_t word, uint8_t* out) {
  for (int i = 0; i < kWordBytes; ++i) out[i] = static_cast<uint8_t>(word >> (8 * i));
}

uint64_t GetWord(const uint8_t* in) {
  uint64_t word = 0;
  for (int i = 0; i < kWordBytes; ++i) word |= static_cast<uint64_t>(in[i]) << (8 * i);
  return word;
}

}  // namespace

DfwContainerId MakeContainerId(uint64_t left, uint64_t right) {
  DfwContainerId id{};
  PutWord(left, id.data());
  PutWord(right, id.data() + kWordBytes);
  return id;
}

std::string ContainerIdText(const DfwContainerId& id) {
  return UuidToText(GetWord(id.data()), GetWord(id.data() + kWordBytes));
}

}  // namespace CfgAgent
