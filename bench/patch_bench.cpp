// Applying a binary patch as the device does (util/BinaryPatch.h): the base
// and the patch mapped, the result decompressed into a mapped file of the
// page cache. Reports the bytes of the result per second (scripts/bench-patches
// turns it into the time per MB).
//
//   bench_patch_bench                         a 20 MiB bundle of 200 assets, 3 replaced
//   BENCH_PATCH_BASE=old BENCH_PATCH_TARGET=new bench_patch_bench   the patch of two files
//
// scripts/bench-patches runs it on the files of its update.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "util/BinaryPatch.h"
#include "util/UniqueFd.h"

using namespace hotstart;

namespace {

std::string ReadAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::string Noise(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) c = char(random());
    return bytes;
}

struct Files {
    std::string base, target;
};

Files BenchFiles() {
    const char* base = std::getenv("BENCH_PATCH_BASE");
    const char* target = std::getenv("BENCH_PATCH_TARGET");
    if (base && target) return {ReadAll(base), ReadAll(target)};
    constexpr std::size_t kAsset = 100 * 1024 + 3 * 1024;  // 200 of these: about 20 MiB
    Files files{Noise(200 * kAsset, 1), {}};
    files.target = files.base;
    for (unsigned asset : {17u, 90u, 163u}) files.target.replace(asset * kAsset, kAsset, Noise(kAsset, asset));
    return files;
}

UniqueFd Write(const std::string& path, const std::string& bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (::write(fd.get(), bytes.data(), bytes.size()) != ssize_t(bytes.size())) std::abort();
    return fd;
}

void BM_ApplyPatch(benchmark::State& state) {
    const Files files = BenchFiles();
    const std::string patch = BinaryPatch::Make(files.base, files.target);
    char folder[] = "/tmp/bench-patch-XXXXXX";
    if (!::mkdtemp(folder)) std::abort();
    const std::string dir = folder;
    UniqueFd base = Write(dir + "/base", files.base);
    UniqueFd patchFd = Write(dir + "/patch", patch);
    const std::string out = dir + "/out";
    for (auto _ : state) {
        ::unlink(out.c_str());
        UniqueFd result(::open(out.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        auto failure = BinaryPatch::Apply(base.get(), patchFd.get(), result.get(), std::int64_t(files.target.size()));
        if (failure) state.SkipWithError(failure->c_str());
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(files.target.size()));
    state.counters["patch_bytes"] = double(patch.size());
    state.counters["file_bytes"] = double(files.target.size());
    ::unlink(out.c_str());
    ::unlink((dir + "/base").c_str());
    ::unlink((dir + "/patch").c_str());
    ::rmdir(folder);
}

}  // namespace

BENCHMARK(BM_ApplyPatch)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_MAIN();
