// The util folder against its references, in one run:
//   reading a 100,000-entry diff manifest    vs simdjson on-demand into a std::unordered_map
//   comparing two such manifests            vs plain hash lookups into a std::unordered_map
//   MD5 of a 256 MiB file (streamed)        vs OpenSSL's MD5 over the same bytes in memory
//   formatting an int, a float and a text   vs fmt::format_to on the same format
// Each pair prints its ratio at the end; the formatting benches also report
// heap allocations per call (counted by the replaced operator new below).
//
//   build/util-rel/bench/bench_util_bench [--benchmark_filter=Md5]

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <simdjson.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <random>
#include <string>
#include <unordered_map>

#include <unistd.h>

#include "hotstart/engine/log.h"
#include "util/DiffRes.h"
#include "hotstart/util/FileHelp.h"
#include "util/StringBuilderExtensions.h"

// [SECTION] allocation counting

#include "support/allocation_counter.h"

using namespace hotstart;


namespace {

// [SECTION] data

constexpr int kEntries = 100000;
constexpr std::size_t kFileBytes = std::size_t{256} << 20;

std::string RandomHex(std::mt19937_64& random) {
    static const char* hex = "0123456789abcdef";
    std::string text(32, '0');
    for (auto& c : text) c = hex[random() & 15];
    return text;
}

// high: every entry; low: the same keys with one in ten digests changed and
// one in twenty keys missing (new files), plus keys high does not have.
struct Manifests {
    std::string highText;
    DiffMap high;
    DiffMap low;
    std::unordered_map<std::string, JsonDiffItem> plainHigh;
    std::unordered_map<std::string, JsonDiffItem> plainLow;
};

const Manifests& Data() {
    static const Manifests data = [] {
        Manifests m;
        std::mt19937_64 random(42);
        for (int i = 0; i < kEntries; ++i) {
            std::string key = "assets/bundles/group" + std::to_string(i % 97) + "/item" + std::to_string(i) + ".assetbundle";
            JsonDiffItem item{key, RandomHex(random), static_cast<std::int32_t>(random() % 5000000), std::nullopt};
            m.high.Add(key, item);
            if (i % 20 == 7) continue;
            if (i % 10 == 3) item.md5 = RandomHex(random);
            m.low.Add(key, item);
        }
        for (int i = 0; i < kEntries / 20; ++i) {
            std::string key = "assets/old/removed" + std::to_string(i) + ".assetbundle";
            m.low.Add(key, JsonDiffItem{key, RandomHex(random), 1, std::nullopt});
        }
        m.highText = DiffRes::SerializeJson(m.high);
        for (const auto& e : m.high) m.plainHigh.emplace(e.key, e.value);
        for (const auto& e : m.low) m.plainLow.emplace(e.key, e.value);
        return m;
    }();
    return data;
}

// [SECTION] reading a manifest

void BM_ReadManifest(benchmark::State& state) {
    const std::string& text = Data().highText;
    for (auto _ : state) {
        DiffMap manifest = DiffRes::ReadJson(text);
        benchmark::DoNotOptimize(manifest);
        if (manifest.size() != kEntries) state.SkipWithError("wrong entry count");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

std::optional<std::string> NullableString(simdjson::ondemand::value value) {
    if (value.is_null()) return std::nullopt;
    return std::string(std::string_view(value.get_string()));
}

// The plain way: simdjson's on-demand API (exceptions), one unordered_map.
void BM_ReadManifestReference(benchmark::State& state) {
    const simdjson::padded_string text(Data().highText);
    simdjson::ondemand::parser parser;
    for (auto _ : state) {
        std::unordered_map<std::string, JsonDiffItem> manifest;
        simdjson::ondemand::document document = parser.iterate(text);
        for (auto member : document.get_object()) {
            std::string key(std::string_view(member.unescaped_key()));
            JsonDiffItem item;
            for (auto field : member.value().get_object()) {
                std::string_view name = field.unescaped_key();
                if (name == "file") {
                    item.file = NullableString(field.value());
                } else if (name == "md5") {
                    item.md5 = NullableString(field.value());
                } else if (name == "lenth") {
                    item.lenth = static_cast<std::int32_t>(std::int64_t(field.value().get_int64()));
                } else if (name == "param") {
                    item.param = NullableString(field.value());
                }
            }
            manifest.insert_or_assign(std::move(key), std::move(item));
        }
        benchmark::DoNotOptimize(manifest);
        if (manifest.size() != kEntries) state.SkipWithError("wrong entry count");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// [SECTION] comparing two manifests

void BM_CompareManifests(benchmark::State& state) {
    const Manifests& m = Data();
    for (auto _ : state) {
        DiffLengthMap plan = DiffRes::GetDiffResLenthDic(m.high, m.low, true);
        benchmark::DoNotOptimize(plan);
    }
}

void BM_CompareManifestsReference(benchmark::State& state) {
    const Manifests& m = Data();
    for (auto _ : state) {
        std::unordered_map<std::string, std::int32_t> plan;
        for (const auto& [key, item] : m.plainHigh) {
            auto other = m.plainLow.find(key);
            if (other == m.plainLow.end() || other->second.md5 != item.md5) plan.emplace(key, item.lenth);
        }
        benchmark::DoNotOptimize(plan);
    }
}

// [SECTION] MD5 of a large file

struct BigFile {
    std::string bytes;
    std::string path;
    BigFile() : bytes(kFileBytes, '\0') {
        std::mt19937_64 random(9);
        for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
            std::uint64_t word = random();
            std::memcpy(bytes.data() + i, &word, 8);
        }
        path = (std::filesystem::temp_directory_path() / ("hotstart-bench-md5-" + std::to_string(::getpid()))).string();
        FileHelp::SafeWriteAllText(path, bytes);
    }
    ~BigFile() { std::filesystem::remove(path); }
};

BigFile& File() {
    static BigFile file;
    return file;
}

void BM_FileMd5(benchmark::State& state) {
    const BigFile& file = File();
    DiffRes::GetFileMD5(file.path);  // warm the page cache
    for (auto _ : state) benchmark::DoNotOptimize(DiffRes::GetFileMD5(file.path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_FileMd5Reference(benchmark::State& state) {
    const BigFile& file = File();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    for (auto _ : state) {
        EVP_Digest(file.bytes.data(), file.bytes.size(), digest, &length, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// [SECTION] formatting

// A short status text ("42 hp 3.14 hero", within std::string's inline room)
// and a longer one written into a reused buffer.
constexpr int kHp = 42;
constexpr float kSeconds = 3.14159f;
constexpr const char* kName = "hero";

template <class Body>
void CountAllocations(benchmark::State& state, Body&& body) {
    std::size_t before = allocation_counter::count;
    for (auto _ : state) body();
    state.counters["allocs_per_call"] =
        static_cast<double>(allocation_counter::count - before) / static_cast<double>(state.iterations());
}

void BM_StrExtFormat(benchmark::State& state) {
    CountAllocations(state, [] { benchmark::DoNotOptimize(StrExt::Format("{0} hp {1:.00} {2}", kHp, kSeconds, kName)); });
}

void BM_StrExtFormatReference(benchmark::State& state) {
    fmt::memory_buffer buffer;
    CountAllocations(state, [&] {
        buffer.clear();
        fmt::format_to(std::back_inserter(buffer), "{} hp {:.2f} {}", kHp, kSeconds, kName);
        benchmark::DoNotOptimize(std::string(buffer.data(), buffer.size()));
    });
}

void BM_ConcatFormat(benchmark::State& state) {
    StringBuilder builder(128);
    CountAllocations(state, [&] {
        StringBuilderExtensions::Empty(builder);
        StringBuilderExtensions::ConcatFormat(builder, "player {2}: hp {0:0000}, respawn in {1:.00} s, id {3:X8}",
                                              kHp, kSeconds, kName, 48879u);
        benchmark::DoNotOptimize(builder.data());
    });
}

void BM_ConcatFormatReference(benchmark::State& state) {
    fmt::memory_buffer buffer;
    CountAllocations(state, [&] {
        buffer.clear();
        fmt::format_to(std::back_inserter(buffer), "player {2}: hp {0:04}, respawn in {1:.2f} s, id {3:08X}", kHp,
                       kSeconds, kName, 48879u);
        benchmark::DoNotOptimize(buffer.data());
    });
}

// Other work on the machine only ever slows a run down, so each bench is
// repeated and compared by its fastest repetition.
double Fastest(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

void Repeated(benchmark::internal::Benchmark* bench) {
    bench->Repetitions(5)->ComputeStatistics("min", Fastest)->ReportAggregatesOnly(true);
}

BENCHMARK(BM_ReadManifest)->Unit(benchmark::kMillisecond)->Apply(Repeated);
BENCHMARK(BM_ReadManifestReference)->Unit(benchmark::kMillisecond)->Apply(Repeated);
BENCHMARK(BM_CompareManifests)->Unit(benchmark::kMillisecond)->Apply(Repeated);
BENCHMARK(BM_CompareManifestsReference)->Unit(benchmark::kMillisecond)->Apply(Repeated);
BENCHMARK(BM_FileMd5)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Apply(Repeated);
BENCHMARK(BM_FileMd5Reference)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Apply(Repeated);
BENCHMARK(BM_StrExtFormat)->Apply(Repeated);
BENCHMARK(BM_StrExtFormatReference)->Apply(Repeated);
BENCHMARK(BM_ConcatFormat)->Apply(Repeated);
BENCHMARK(BM_ConcatFormatReference)->Apply(Repeated);

// [SECTION] ratios

// Prints as usual and remembers each bench's fastest repetition, so the
// ratios to the references can be printed after the run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            if (!run.error_occurred && run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void PrintRatios() const {
        std::printf("\n%-22s %12s  %s\n", "ratio to reference", "ours/ref", "target");
        Ratio("BM_ReadManifest", "time <= 1.5");
        Ratio("BM_CompareManifests", "time <= 1.5");
        Ratio("BM_FileMd5", "time <= 1.053 (speed >= 0.95)");
        Ratio("BM_StrExtFormat", "time < 1");
        Ratio("BM_ConcatFormat", "time < 1");
    }

private:
    void Ratio(const std::string& name, const char* target) const {
        auto ours = times_.find(name);
        auto reference = times_.find(name + "Reference");
        if (ours == times_.end() || reference == times_.end()) return;
        std::printf("%-22s %12.3f  %s\n", name.c_str() + 3, ours->second / reference->second, target);
    }
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    engine::Debug::ClearSinks();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
