// Packet sealing and opening throughput: a small message, a mid-size frame and a 4K screen frame.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/primitives.h"

namespace {

using vvd::crypto::Bytes;
using vvd::crypto::Cipher;

const Bytes SHARED = vvd::crypto::random_bytes(32);
const Bytes CONTEXT = vvd::crypto::to_bytes("[\"Vivavivodo-v2\",\"bench\",\"h\",\"v\"]");
constexpr char SECRET[] = "NDy-sYscCogBD-9ldehqmaOARjeDFhxvTqSs_tmrwII";

void pack(benchmark::State& state) {
    Cipher host(SHARED, CONTEXT, SECRET, "host");
    Bytes data = vvd::crypto::random_bytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        Bytes packet = host.pack('F', data);
        benchmark::DoNotOptimize(packet.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Packets must be opened in order, so a batch is sealed once and replayed through a new receiving
// Cipher (same keys, counter back at 0) each time it runs out.
void unpack(benchmark::State& state) {
    auto size = static_cast<std::size_t>(state.range(0));
    std::size_t count = std::max<std::size_t>(1, (32u << 20) / size);
    Cipher host(SHARED, CONTEXT, SECRET, "host");
    Bytes data = vvd::crypto::random_bytes(size);
    std::vector<Bytes> packets;
    for (std::size_t i = 0; i < count; ++i) packets.push_back(host.pack('F', data));

    std::size_t next = 0;
    Cipher viewer(SHARED, CONTEXT, SECRET, "viewer");
    for (auto _ : state) {
        if (next == count) {
            state.PauseTiming();
            viewer = Cipher(SHARED, CONTEXT, SECRET, "viewer");
            next = 0;
            state.ResumeTiming();
        }
        vvd::crypto::Record record = viewer.unpack(packets[next++], false);
        benchmark::DoNotOptimize(record.payload.data());
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// 1 KB, 64 KB and 3.8 MB payloads.
BENCHMARK(pack)->Arg(1 << 10)->Arg(64 << 10)->Arg(3'800'000);
BENCHMARK(unpack)->Arg(1 << 10)->Arg(64 << 10)->Arg(3'800'000);

}  // namespace
