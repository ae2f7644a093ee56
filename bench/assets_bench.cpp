// The asset pipeline, in one run:
//   the manager's per-frame pass with 2,000 bundle loaders in flight (five
//     transfers held open by the server, the rest queued), with heap
//     allocations per pass (counted on the main thread by the replaced
//     operator new below; the goal is none)
//   Initialize's residency scan over a 10,000-bundle manifest with about five
//     dependencies each, against counting the dependents of every bundle by
//     asking every other bundle (the quadratic reading of the rule)
//   2,000 small files fetched through the requesters from a local HTTP
//     server, against the curl command line fetching the same files in one
//     process, one after the other over one reused connection and five at a
//     time as the requesters do
//
//   build/abm-rel/bench/bench_assets_bench [--benchmark_filter=Pass]

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "hotstart/assets/AssetBundleAsyncLoader.h"
#include "hotstart/assets/AssetBundleManager.h"
#include "hotstart/assets/ResourceWebRequester.h"
#include "assets/residency_internal.h"
#include "hotstart/engine/application.h"
#include "hotstart/engine/assetbundle_manifest.h"
#include "hotstart/engine/engine.h"
#include "hotstart/engine/log.h"

// [SECTION] allocation counting

#include "support/allocation_counter.h"

using namespace hotstart;


namespace {

namespace fs = std::filesystem;
using AssetBundles::AssetBundleManager;

// [SECTION] local server

// Serves small generated files; answers can be held open until released.
class LocalServer {
public:
    explicit LocalServer(std::size_t fileBytes) : body_(fileBytes, 'x') {
        server_.new_task_queue = [] { return new httplib::ThreadPool(16); };
        // Headers and body go out in separate writes; without this each
        // answer waits for the client's delayed acknowledgement.
        server_.set_tcp_nodelay(true);
        server_.Get(R"(/(.*))", [this](const httplib::Request&, httplib::Response& response) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                released_.wait(lock, [this] { return !holding_; });
            }
            response.set_content(body_, "application/octet-stream");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LocalServer() {
        Hold(false);
        server_.stop();
        thread_.join();
    }
    void Hold(bool holding) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            holding_ = holding;
        }
        released_.notify_all();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    std::string body_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
    bool holding_ = false;
};

// No log line reaches stderr while a bench runs.
struct QuietLog {
    QuietLog() { engine::Debug::ClearSinks(); }
    ~QuietLog() { engine::Debug::ResetDefaultSinks(); }
};

// [SECTION] per-frame pass

void BM_PerFramePass2000Loaders(benchmark::State& state) {
    QuietLog quiet;
    LocalServer server(64);
    server.Hold(true);
    engine::Engine engine;
    auto* manager = engine::SceneObject::Create("Resources")->AddComponent<AssetBundleManager>();
    // Five downloads held open by the server take every slot, so the bundle
    // requests stay queued and their loaders wait.
    for (int i = 0; i < AssetBundleManager::MAX_ASSETBUNDLE_CREATE_NUM; ++i) {
        manager->DownloadAssetFileAsync(server.url() + "/held/" + std::to_string(i));
    }
    for (int i = 0; i < 2000; ++i) manager->LoadAssetBundleAsync("bundles/b" + std::to_string(i) + ".assetbundle");
    manager->Update();  // starts the five downloads
    std::size_t allocations = 0;
    std::size_t passes = 0;
    for (auto _ : state) {
        std::size_t before = allocation_counter::count;
        manager->Update();
        allocations += allocation_counter::count - before;
        ++passes;
    }
    state.counters["loaders"] = static_cast<double>(manager->bundleLoaderCount());
    state.counters["running"] = static_cast<double>(manager->runningRequesterCount());
    state.counters["queued"] = static_cast<double>(manager->queuedRequesterCount());
    state.counters["allocs/pass"] = static_cast<double>(allocations) / static_cast<double>(passes);
    // The requests and loaders are left in flight: the bundles do not exist,
    // and ending 2,000 failed loads would only log.
}
BENCHMARK(BM_PerFramePass2000Loaders)->Unit(benchmark::kMicrosecond);

// [SECTION] residency scan

// 10,000 bundles: 1,000 shared leaves (fonts, atlases) and 9,000 bundles
// with five direct dependencies among them, so every full list is short, as
// in a real game.
std::shared_ptr<engine::AssetBundleManifest> MakeManifest(int bundles) {
    std::mt19937 random(7);
    const int leaves = bundles / 10;
    std::vector<engine::AssetBundleManifest::Bundle> entries;
    entries.reserve(bundles);
    const auto hash = *engine::Hash128::Parse("0123456789abcdef0123456789abcdef");
    for (int i = 0; i < bundles; ++i) {
        engine::AssetBundleManifest::Bundle bundle{"b/" + std::to_string(i) + ".assetbundle", hash, {}};
        if (i >= leaves) {
            for (int d = 0; d < 5; ++d) bundle.dependencies.push_back("b/" + std::to_string(random() % leaves) + ".assetbundle");
        }
        entries.push_back(std::move(bundle));
    }
    return engine::AssetBundleManifest::Create(std::move(entries), {});
}

void BM_ResidencyScan(benchmark::State& state) {
    QuietLog quiet;
    engine::Engine engine;
    auto* manager = engine::SceneObject::Create("Resources")->AddComponent<AssetBundleManager>();
    auto object = MakeManifest(static_cast<int>(state.range(0)));
    std::size_t resident = 0;
    for (auto _ : state) {
        // A fresh manifest each time: the first scan also numbers the
        // dependency graph, as the one in Initialize does.
        state.PauseTiming();
        AssetBundles::Manifest manifest("Test");
        manifest.SetAssetbundleManifest(object);
        state.ResumeTiming();
        auto shared = AssetBundles::residency_internal::SharedBundles(manifest);
        for (const std::string* name : shared) manager->SetAssetBundleResident(*name, true);
        resident = shared.size();
    }
    state.counters["resident"] = static_cast<double>(resident);
}
BENCHMARK(BM_ResidencyScan)->Arg(10000)->Unit(benchmark::kMillisecond);

// The scan alone, on the graph an earlier scan numbered.
void BM_ResidencyScanNumberedGraph(benchmark::State& state) {
    AssetBundles::Manifest manifest("Test");
    manifest.SetAssetbundleManifest(MakeManifest(static_cast<int>(state.range(0))));
    AssetBundles::residency_internal::SharedBundles(manifest);
    std::size_t entries = 0;
    for (const auto& name : manifest.GetAllAssetBundleNames()) entries += manifest.GetAllDependencies(name).size();
    std::size_t resident = 0;
    for (auto _ : state) resident = AssetBundles::residency_internal::SharedBundles(manifest).size();
    state.counters["resident"] = static_cast<double>(resident);
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ResidencyScanNumberedGraph)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ResidencyScanCountingEveryPair(benchmark::State& state) {
    auto object = MakeManifest(static_cast<int>(state.range(0)));
    std::size_t resident = 0;
    for (auto _ : state) {
        AssetBundles::Manifest manifest("Test");
        manifest.SetAssetbundleManifest(object);
        resident = 0;
        const auto& names = manifest.GetAllAssetBundleNames();
        for (const auto& n : names) {
            int count = 0;
            for (const auto& m : names) {
                if (m == n) continue;
                const auto& list = manifest.GetAllDependencies(m);
                if (std::find(list.begin(), list.end(), n) != list.end() && ++count >= 2) break;
            }
            resident += count >= 2;
        }
    }
    state.counters["resident"] = static_cast<double>(resident);
}
BENCHMARK(BM_ResidencyScanCountingEveryPair)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);

// [SECTION] 2,000 small files

constexpr int kFiles = 2000;
constexpr std::size_t kFileBytes = 1024;

void BM_FetchThroughRequesters(benchmark::State& state) {
    QuietLog quiet;
    LocalServer server(kFileBytes);
    engine::Engine engine;
    auto* manager = engine::SceneObject::Create("Resources")->AddComponent<AssetBundleManager>();
    int round = 0;
    std::size_t bytes = 0;
    std::size_t frames = 0;
    for (auto _ : state) {
        std::vector<AssetBundles::ResourceWebRequester*> requesters;
        requesters.reserve(kFiles);
        ++round;
        for (int i = 0; i < kFiles; ++i) {
            requesters.push_back(manager->DownloadAssetFileAsync(server.url() + "/f/" + std::to_string(i) +
                                                                 ".bytes?" + std::to_string(round)));
        }
        std::size_t done = 0;
        // Frames as fast as they come: a caller's finished request ends the
        // requester step of its frame, so at least one frame per file.
        while (done < requesters.size()) {
            engine.Tick(0);
            ++frames;
            done = 0;
            for (auto* requester : requesters) done += requester->isDone();
        }
        for (auto* requester : requesters) {
            bytes += requester->bytes().size();
            requester->Dispose();
        }
    }
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(kFiles), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["frames/round"] = static_cast<double>(frames) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_FetchThroughRequesters)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_FetchWithCurlCommandLine(benchmark::State& state) {
    LocalServer server(kFileBytes);
    fs::path config = fs::temp_directory_path() / ("assets_bench_curl_" + std::to_string(::getpid()) + ".cfg");
    {
        std::ofstream out(config);
        for (int i = 0; i < kFiles; ++i) {
            out << "url = \"" << server.url() << "/f/" << i << ".bytes\"\noutput = \"/dev/null\"\n";
        }
    }
    // Arg 0: one transfer after the other; N: up to N at once, as the
    // requesters run five.
    std::string command = "curl --silent --no-progress-meter --fail --config " + config.string();
    if (state.range(0) > 0) command += " --parallel --parallel-max " + std::to_string(state.range(0));
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    fs::remove(config);
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(kFiles), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FetchWithCurlCommandLine)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
