// Writing a plan: bundles, the asset map bundle, the manifest bundle, the
// package name file and the loose files go into a staging folder beside the
// output, which is renamed into place once everything is written.

#include <unistd.h>

#include <fstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "assets/AssetBundleUtility.h"
#include "hotstart/assets/Manifest.h"
#include "hotstart/engine/assetbundle_manifest.h"
#include "tools/pack_internal.h"
#include "tools/tool_files.h"

namespace hotstart::tool {

using namespace pack_detail;
namespace fs = std::filesystem;

namespace {

// Decides whether the output folder may be written, before anything is planned or created. A
// missing or empty folder passes without --clean.
void CheckFolders(const fs::path& content, const fs::path& out, bool clean) {
    if (out == out.root_path()) Fail(PackFailure::Usage, "the output folder cannot be {}", out.string());
    // Tested both ways: content inside the output would be deleted by a clean, and output inside
    // the content would mix with the files being packed.
    if (Within(content, out) || Within(out, content)) {
        Fail(PackFailure::Usage, "the output folder {} and the content folder {} overlap; keep them apart", out.string(),
             content.string());
    }
    if (!fs::exists(out)) return;
    if (!fs::is_directory(out)) Fail(PackFailure::Usage, "the output {} is not a folder", out.string());
    if (fs::is_empty(out)) return;
    if (!clean) {
        Fail(PackFailure::OutputNotEmpty, "the output folder {} is not empty; empty it or pass --clean", out.string());
    }
    // A mistyped --out (a home folder, a source tree) must not be wiped: only
    // what an earlier pack wrote is replaced.
    if (!fs::exists(out / kPackageNameFile)) {
        Fail(PackFailure::OutputNotEmpty, "the output folder {} holds no {}, so no pack wrote it; --clean replaces only "
             "an earlier pack's output", out.string(), kPackageNameFile);
    }
}

// The folder the output is written into; removed unless it was published.
class Staging {
public:
    // For /build/AssetBundles and process 4242 the folder is /build/.AssetBundles.packing-4242.
    // Lying beside the output keeps both under one parent, as a rename cannot cross file systems.
    // A leftover with the same name is removed first.
    explicit Staging(const fs::path& out)
        : out_(out), path_(out.parent_path() / fmt::format(".{}.packing-{}", out.filename().string(), getpid())) {
        fs::create_directories(out.parent_path());
        fs::remove_all(path_);
        fs::create_directory(path_);
    }
    ~Staging() {
        // The overload with an error code does not throw for file system errors; an exception
        // leaving a destructor would end the program.
        std::error_code ignored;
        if (!published_) fs::remove_all(path_, ignored);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;

    // Creates the folders the file needs.
    fs::path File(const std::string& relative) const {
        fs::path file = path_ / relative;
        // Bundle names and loose targets may contain slashes, so "ui/main" needs the folder ui
        // first.
        fs::create_directories(file.parent_path());
        return file;
    }

    // With `clean`, whatever `out` held goes first; otherwise it is empty.
    void Publish(bool clean) {
        if (clean) {
            fs::remove_all(out_);
        } else if (fs::exists(out_)) {
            // Unlike remove_all, remove fails on a folder with content, so files that appeared
            // there since the check are not deleted.
            fs::remove(out_);  // empty, or CheckFolders would have refused it
        }
        fs::rename(path_, out_);
        // Set only after the rename has succeeded; if it throws, the destructor still removes the
        // staging folder.
        published_ = true;
    }

private:
    fs::path out_;
    fs::path path_;
    bool published_ = false;
};

void WriteBytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A failed open or write leaves the stream in a failed state, so this one test covers both.
    // Flushing here also brings out errors that the stream's destructor would swallow.
    if (!out.flush()) Fail(PackFailure::Failure, "cannot write {}", file.string());
}

// Hashes the file on disk, so the bundle must be completely written before this call.
PackedBundle Packed(const std::string& name, const fs::path& file) {
    return {name, FileMd5(file), fs::file_size(file)};
}

std::string ManifestJson(const PackPlan& plan, const std::vector<PackedBundle>& packed) {
    // The keys and pointers refer into the plan, which saves copies and is valid only while the
    // plan lives.
    std::unordered_map<std::string_view, const std::vector<std::string>*> dependencies;
    for (const auto& bundle : plan.bundles) dependencies.emplace(bundle.name, &bundle.dependencies);
    std::vector<engine::AssetBundleManifest::Bundle> bundles;
    for (const auto& bundle : packed) {
        auto found = dependencies.find(bundle.name);
        bundles.push_back({bundle.name, *engine::Hash128::Parse(bundle.hash),
                           found == dependencies.end() ? std::vector<std::string>{} : *found->second});
    }
    return engine::AssetBundleManifest::Create(std::move(bundles), {})->ToJson();
}

// Writes in the order the data needs: the bundles, then the map bundle, then the manifest, which
// holds the hashes of all of them.
PackResult Write(const PackPlan& plan, const fs::path& content, const PackOptions& options, Staging& staging) {
    PackResult result;
    result.manifestBundle = plan.packageName;
    result.assetCount = plan.assetCount;
    result.looseCount = plan.loose.size();

    // The totals count planned bundles and their assets only; the map and manifest bundles are not
    // reported.
    PackProgress progress{0, plan.bundles.size(), 0, plan.assetCount, {}};
    if (options.progress) options.progress(progress);
    for (const auto& bundle : plan.bundles) {
        BundleWriter writer(plan.compression);
        for (const auto& asset : bundle.assets) {
            writer.AddFile(AssetBundles::AssetBundleUtility::PackagePathToAssetsPath(asset), content / asset);
        }
        fs::path file = staging.File(bundle.name);
        writer.Write(file);
        result.bundles.push_back(Packed(bundle.name, file));
        progress.bundlesDone += 1;
        progress.assetsDone += bundle.assets.size();
        // A view into the plan's string, so a progress callback that keeps the name longer must
        // copy it.
        progress.bundle = bundle.name;
        if (options.progress) options.progress(progress);
    }

    BundleWriter map(plan.compression);
    map.AddBytes(MapAssetPath(), plan.MapText());
    fs::path mapFile = staging.File(MapBundleName());
    map.Write(mapFile);
    // The planned bundles are sorted by name, and inserting at the lower bound keeps the list so.
    // With bundles a and z and a map bundle named m, the search stops at z and m goes before it.
    auto place = std::lower_bound(result.bundles.begin(), result.bundles.end(), MapBundleName(),
                                  [](const PackedBundle& bundle, const std::string& name) { return bundle.name < name; });
    result.bundles.insert(place, Packed(MapBundleName(), mapFile));

    BundleWriter manifest(plan.compression);
    manifest.AddBytes(AssetBundles::Manifest::assetName, ManifestJson(plan, result.bundles));
    manifest.Write(staging.File(plan.packageName));

    WriteBytes(staging.File(kPackageNameFile), plan.packageName);
    // copy_file without options throws if the target exists, so a loose file cannot silently
    // replace a bundle written above.
    for (const auto& file : plan.loose) fs::copy_file(content / file.source, staging.File(file.target));
    return result;
}

}  // namespace

// Planning comes before Staging is made, so bad rules leave no folder behind. When a later step
// throws, Staging is destroyed, and its folder removed, before a handler below turns the error
// into a PackError.
PackResult Pack(const PackRules& rules, const PackOptions& options) {
    try {
        fs::path content = NormalFolder(options.content);
        fs::path out = NormalFolder(options.out);
        CheckFolders(content, out, options.clean);
        PackPlan plan = PlanPack(rules, content, options.packageName);
        Staging staging(out);
        PackResult result = Write(plan, content, options, staging);
        staging.Publish(options.clean);
        return result;
    } catch (const fs::filesystem_error& error) {
        Fail(PackFailure::Failure, "{}", error.what());
    } catch (const BundleWriteError& error) {
        Fail(PackFailure::Failure, "{}", error.what());
    } catch (const nlohmann::json::exception& error) {
        Fail(PackFailure::Failure, "cannot write the manifest: {}", error.what());
    }
}

}  // namespace hotstart::tool
