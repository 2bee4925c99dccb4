// Throughput of each hex rendering version, in bytes of input per second,
// and of each version that reads the digits back, in digits per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "patch/hex_kernels.hpp"

namespace {

// Seed 3 gives every kernel the same bytes; the output holds two digits per byte. DoNotOptimize
// and ClobberMemory keep the rendered writes from being dropped, and throughput counts input
// bytes.
void RenderKernel(benchmark::State& state, vorendix::patch::HexKernel kernel) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> bytes(size);
    std::mt19937 random(3);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    std::string out(2 * size, '\0');
    for (auto _ : state) {
        kernel(bytes, out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// Here the range is the count of digits, made from size/2 random bytes by the portable renderer.
// The same byte buffer then takes each decoder's output, and the decoder's result is kept alive so
// its work is not dropped.
void DecodeKernel(benchmark::State& state, vorendix::patch::HexDecoder decoder) {
    const auto size = static_cast<std::size_t>(state.range(0));
    std::vector<std::uint8_t> bytes(size / 2);
    std::mt19937 random(3);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    std::string digits(size, '\0');
    vorendix::patch::RenderHexPortable(bytes, digits.data());
    for (auto _ : state) {
        benchmark::DoNotOptimize(decoder(digits, bytes.data()));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// The registering runs during static initialization, before the benchmark main runs; kRegistered
// exists only for that. Decoders run at 4 KiB and 1 MiB, renderers also at 64 MiB.
const int kRegistered = [] {
    for (const auto& decoder : vorendix::patch::AvailableHexDecoders()) {
        benchmark::RegisterBenchmark(("Decode/" + std::string(decoder.name)).c_str(), DecodeKernel, decoder.decode)
            ->Arg(4 << 10)
            ->Arg(1 << 20);
    }
    for (const auto& kernel : vorendix::patch::AvailableHexKernels()) {
        benchmark::RegisterBenchmark(("Render/" + std::string(kernel.name)).c_str(), RenderKernel, kernel.render)
            ->Arg(4 << 10)
            ->Arg(1 << 20)
            ->Arg(64 << 20);
    }
    return 0;
}();

}  // namespace
