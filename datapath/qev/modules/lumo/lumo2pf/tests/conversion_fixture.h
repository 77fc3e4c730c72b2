// A filter on a test host with its commands sent through the conversion
// layer's dispatcher, bodies built as the library lays them out.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "hxk/status.h"
#include "lumo2pf/lumo2pf.h"

namespace lumo::testing {

class ConversionFixture : public EngineFixture {
 protected:
  struct Reply {
    uint32_t rc;
    uint32_t status;
  };
  // The body is exactly as long as the vector: ASan sees any read past it.
  Reply Cmd(uint32_t command, std::vector<uint8_t>& body) {
    Reply r{0, 0xffffffff};
    r.rc = LUMOToPFIoctl(glue_, command, body.data(), uint32_t(body.size()), &r.status);
    return r;
  }
  template <typename T>
  Reply Cmd(uint32_t command, T& rec) {
    std::vector<uint8_t> body(sizeof rec);
    memcpy(body.data(), &rec, sizeof rec);
    Reply r = Cmd(command, body);
    memcpy(&rec, body.data(), sizeof rec);
    return r;
  }
  template <typename T>
  static T At(const std::vector<uint8_t>& b, size_t off) {
    T v;
    memcpy(&v, b.data() + off, sizeof v);
    return v;
  }
  template <typename T>
  static void Put(std::vector<uint8_t>& b, size_t off, T v) {
    memcpy(b.data() + off, &v, sizeof v);
  }
  static void PutText(std::vector<uint8_t>& b, size_t off, const std::string& s) {
    memcpy(b.data() + off, s.data(), s.size());
  }
  static std::string Text(const std::vector<uint8_t>& b, size_t off, size_t field) {
    const char* p = reinterpret_cast<const char*>(b.data() + off);
    return std::string(p, strnlen(p, field));
  }
};

}  // namespace lumo::testing
