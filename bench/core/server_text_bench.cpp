// A server's text on its way into an output line: redaction of the secrets the
// helper holds, escaping and the cut, against a hostile backend's long echoes.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/text_utils.h"

namespace {

const std::string kSecret = "hostile_pair_secret_value_42";

std::string echoes(std::size_t times) {
    std::string text;
    text.reserve(kSecret.size() * times);
    for (std::size_t i = 0; i < times; ++i) text += kSecret;
    return text;
}

// The whole line the helper prints, for a text of state.range(0) echoes.
void BM_ServerLineOfEchoedSecret(benchmark::State& state) {
    const std::string text = echoes(static_cast<std::size_t>(state.range(0)));
    const std::vector<std::string> secrets = {kSecret, "HOSTILE-CODE-1", "kbst_HostileToken0001"};
    for (auto _ : state) benchmark::DoNotOptimize(KivoText::serverLine(text, secrets));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ServerLineOfEchoedSecret)->Arg(1)->Arg(1000)->Arg(290000);

// Redaction of a whole text, which grows linearly with it.
void BM_RedactWholeText(benchmark::State& state) {
    const std::string text = echoes(static_cast<std::size_t>(state.range(0)));
    const std::vector<std::string> secrets = {kSecret, "R", "E", "D", "A", "C", "T"};
    for (auto _ : state) benchmark::DoNotOptimize(KivoText::redacted(text, secrets));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RedactWholeText)->RangeMultiplier(8)->Range(8, 32768)->Complexity(benchmark::oN);

}  // namespace
