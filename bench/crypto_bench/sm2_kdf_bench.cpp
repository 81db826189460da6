// The SM2 key derivation at the sizes around its pooling threshold: /ours in a one-thread arena
// (the serial cost), /ours_pooled on the whole pool.

#include <tbb/task_arena.h>

#include "bench_util.hpp"
#include "crypto/sm2/kdf.hpp"

namespace {

void kdf(benchmark::State& state, std::size_t klen, bool single_thread) {
    crypto::Sm3Hasher z;
    z.update(bench::make_input(64));
    auto loop = [&] {
        for (auto _ : state) benchmark::DoNotOptimize(crypto::sm3_kdf(z, klen));
    };
    if (single_thread) {
        tbb::task_arena(1).execute(loop);
    } else {
        loop();
    }
    bench::set_bytes_processed(state, klen);
}

const bool registered = [] {
    for (std::size_t klen : {96, 128, 256, 1024, 4096, 65536}) {
        const std::string name = "sm3_kdf_" + std::to_string(klen);
        bench::register_case(name, "ours", [klen](benchmark::State& s) { kdf(s, klen, true); });
        bench::register_case(name, "ours_pooled", [klen](benchmark::State& s) { kdf(s, klen, false); });
    }
    return true;
}();

}  // namespace
