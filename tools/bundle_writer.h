#pragma once
// Deterministic bundle files: a ZIP archive whose bytes depend only on the
// names and contents of its entries.
//
//   BundleWriter writer(Compression::Deflate);
//   writer.AddFile("Assets/AssetsPackage/ui/a.png", content / "ui/a.png");
//   writer.AddBytes("Assets/AssetsPackage/AssetsMap.bytes", mapText);
//   writer.Write(out / "ui.assetbundle");          // throws BundleWriteError
//
// Every entry is written in name order with the same DOS time stamp
// (1980-01-01 00:00), Unix mode 0644, the writer's method and level, and
// without comments, so a source file's mtime, mode and owner, the order in
// which entries were added and the build machine's time zone never reach the
// archive. The bytes of a deflated entry are those of the system's zlib at
// level 9: equal on every machine with the same zlib, which is why
// Compression::Store exists for builds that must agree across machines.
//
// A writer is a list until Write; files are read only inside Write, which
// replaces the target in one rename (libzip writes a temporary beside it).

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace hotstart::tool {

enum class Compression { Deflate, Store };

class BundleWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class BundleWriter {
public:
    explicit BundleWriter(Compression compression) : compression_(compression) {}

    void AddFile(std::string entryName, std::filesystem::path source);
    void AddBytes(std::string entryName, std::string bytes);
    std::size_t size() const { return entries_.size(); }

    // An archive with no entry is still written (libzip alone would write
    // nothing). Two entries with one name throw.
    void Write(const std::filesystem::path& target) const;

private:
    struct Entry {
        std::string name;
        std::filesystem::path source;  // empty for an entry held in memory
        std::string bytes;
    };

    Compression compression_;
    std::vector<Entry> entries_;
};

// 32 lower-case hex digits of the file's MD5; the file is streamed.
std::string FileMd5(const std::filesystem::path& file);

}  // namespace hotstart::tool
