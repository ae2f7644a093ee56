// The update's commit, in one run: 2,000 verified files of 16 KiB staged
// and flushed (as the download leaves them) replace those of the stored
// version (/1), or go into folders the bundle root lacks, which move whole
// (/0): the journal, the renames with their folders checked on the way,
// the folders flushed, the staging folder and the journal removed. Against
// the same renames alone, one plain rename() a file, which frees each
// replaced file's blocks within the call (the commit lets go of them after
// it is done).
//
//   build/release/bench/bench_update_bench [--benchmark_filter=Commit]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "hotstart/engine/application.h"
#include "update/UpdateTransaction.h"

namespace fs = std::filesystem;
using namespace hotstart;
using namespace hotstart::update_internal;

namespace {

constexpr int kFiles = 2000;
constexpr std::size_t kFileBytes = 16 * 1024;
constexpr int kFolders = 8;

std::string PathOf(int i) { return "bench/f" + std::to_string(i % kFolders) + "/file" + std::to_string(i) + ".bin"; }

// The staged files of an update, written and flushed; with `foldersInPlace`
// the bundle root holds their folders already.
std::vector<StagedFile> Stage(const fs::path& data, bool foldersInPlace) {
    std::vector<StagedFile> staged;
    const std::string body(kFileBytes, 'x');
    for (int i = 0; i < kFiles; ++i) {
        const fs::path file = data / StagedRelative(PathOf(i));
        fs::create_directories(file.parent_path());
        if (foldersInPlace) fs::create_directories((data / "AssetBundles" / PathOf(i)).parent_path());
        int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (write(fd, body.data(), body.size()) != ssize_t(body.size())) std::abort();
        fdatasync(fd);
        close(fd);
        staged.push_back({.path = PathOf(i), .length = std::int64_t(kFileBytes),
                          .md5 = "00000000000000000000000000000000", .flushed = true});
    }
    sync();
    return staged;
}

fs::path FreshDataFolder() {
    fs::path data = fs::temp_directory_path() / ("hotstart-commit-bench-" + std::to_string(getpid()));
    fs::remove_all(data);
    fs::create_directories(data);
    engine::Application::set_persistentDataPath(data.string());
    return data;
}

// state.range(0): 1 when the files replace the stored version's, 0 when
// they and their folders are new (a first install, or new content).
void BM_CommitOf2000StagedFiles(benchmark::State& state) {
    const fs::path data = FreshDataFolder();
    for (auto _ : state) {
        if (state.range(0) == 0) fs::remove_all(data / "AssetBundles");
        CommitPlan plan;
        plan.version = 2;
        plan.staged = Stage(data, state.range(0) == 1);
        const auto start = std::chrono::steady_clock::now();
        auto failure = CommitUpdate(plan);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (failure) state.SkipWithError(failure->c_str());
    }
    fs::remove_all(data);
}
BENCHMARK(BM_CommitOf2000StagedFiles)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RenamesAloneOf2000StagedFiles(benchmark::State& state) {
    const fs::path data = FreshDataFolder();
    for (auto _ : state) {
        const auto staged = Stage(data, true);
        const auto start = std::chrono::steady_clock::now();
        for (const auto& file : staged) {
            const std::string from = (data / StagedRelative(file.path)).string();
            const std::string to = (data / "AssetBundles" / file.path).string();
            if (rename(from.c_str(), to.c_str()) != 0) state.SkipWithError("rename failed");
        }
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        fs::remove_all(data / StagingFolder());
    }
    fs::remove_all(data);
}
BENCHMARK(BM_RenamesAloneOf2000StagedFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
