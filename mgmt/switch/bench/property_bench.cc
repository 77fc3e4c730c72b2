// A property written and read back through libswitchmgmt (alias resolved in
// the snapshot, the two-step generic read) against the same through bare
// libgnsPublic calls, both on a running hxkhost's property socket.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gns/gns_public.h"
#include "platform/hxktest/host_program.h"
#include "switchmgmt/vsmarrow.h"

namespace {

constexpr char kKey[] = "com.talvor.bench.value";
const uint32_t kValue[4] = {1, 2, 3, 4};

void BareCalls(benchmark::State& state) {
  for (auto _ : state) {
    if (MARROWHXK_HostPropSet("gns-0", kKey, kValue, sizeof kValue, CONFIG_PROP_TYPE) != HXK_OK)
      state.SkipWithError("set failed");
    void* v = nullptr;
    uint32_t len = 0;
    if (MARROWHXK_HostPropGet("gns-0", kKey, &v, &len) != HXK_OK) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(v);
    MARROWHXK_DataFree(v);
  }
}
BENCHMARK(BareCalls)->UseRealTime();

void SwitchLibrary(benchmark::State& state) {
  uint32_t out[4];
  for (auto _ : state) {
    if (VSMARROW_SetHostProp("dvs-a", kKey, kValue, sizeof kValue, nullptr, true) != HXK_OK)
      state.SkipWithError("set failed");
    GNSQuery q{sizeof out, out};
    if (VSMARROW_GetHostProp("dvs-a", kKey, &q, nullptr, true) != HXK_OK) state.SkipWithError("get failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(SwitchLibrary)->UseRealTime();

}  // namespace

// The two paths' repetitions interleaved at random: on a shared machine a
// block of one and then a block of the other compares two loads, not two
// paths. Arguments given on the command line come after these and win.
int main(int argc, char** argv) {
  std::vector<char*> args{argv[0]};
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char repetitions[] = "--benchmark_repetitions=12";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.end(), {interleave, repetitions, aggregates});
  args.insert(args.end(), argv + 1, argv + argc);
  int n = int(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&n, args.data());
  hxk::test::HostProgram host(HXKHOST_PATH, "portsets:\n  - {name: vs0, gnsId: gns-0, alias: dvs-a}\n",
                              "switchmgmt-bench");
  if (!host.ready()) {
    std::fprintf(stderr, "hxkhost did not start: %s\n", host.err().c_str());
    return 1;
  }
  setenv("HXK_ROOT", host.root().c_str(), 1);
  if (MarrowLoadConfig() != HXK_OK) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return host.Stop() ? 0 : 1;
}
