/*
 * Builds bundle files on disk from a description held in memory. Add and MapOnly collect bundles
 * and extra map lines; Write then turns them into one ZIP per bundle, one holding the asset map
 * and one holding the dependency manifest, all through WriteZip. The map text uses package paths,
 * whereas the archives store the same assets under the longer name from AssetPath. Separate from
 * this, PngImage assembles a PNG by hand, with its own checksums and uncompressed zlib data.
 */
#include "bundle_content.h"

#include <zip.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "hotstart/engine/assetbundle_manifest.h"

using namespace hotstart;

namespace fs = std::filesystem;

void WriteZip(const fs::path& file, const ZipEntries& entries) {
    fs::create_directories(file.parent_path());
    int error = 0;
    zip_t* archive = zip_open(file.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("zip_open failed for " + file.string());
    for (const auto& [name, bytes] : entries) {
        // libzip reads the buffer at zip_close; the entries outlive it.
        zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
        zip_int64_t index = source ? zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) : -1;
        if (index < 0) {
            // The archive takes over the source only when the add succeeds; after a failure it
            // still belongs to this function and has to be freed here.
            zip_source_free(source);
            zip_discard(archive);
            throw std::runtime_error("zip_file_add failed for " + name);
        }
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    if (entries.empty()) {
        // libzip writes no file for an archive without entries.
        zip_discard(archive);
        // The elements not listed are zero, which makes this the record of an archive with no
        // entries.
        static const char emptyArchive[22] = {'P', 'K', 5, 6};
        std::ofstream(file, std::ios::binary).write(emptyArchive, sizeof emptyArchive);
        return;
    }
    if (zip_close(archive) != 0) {
        // A failed zip_close leaves the archive open, so it must still be discarded.
        zip_discard(archive);
        throw std::runtime_error("zip_close failed for " + file.string());
    }
}

std::string ReadBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string AssetPath(const std::string& packagePath) { return "Assets/AssetsPackage/" + packagePath; }

BundleContent& BundleContent::Add(std::string name, ZipEntries assets, std::vector<std::string> dependencies) {
    bundles_.push_back({std::move(name), std::move(assets), std::move(dependencies)});
    return *this;
}

BundleContent& BundleContent::MapOnly(std::string bundleName, std::string packagePath) {
    extraMapLines_.emplace_back(std::move(bundleName), std::move(packagePath));
    return *this;
}

std::string BundleContent::MapText() const {
    std::string text;
    for (const auto& bundle : bundles_) {
        for (const auto& [path, bytes] : bundle.assets) text += bundle.name + "," + path + "\n";
    }
    for (const auto& [bundle, path] : extraMapLines_) text += bundle + "," + path + "\n";
    return text;
}

std::string BundleContent::ManifestJson() const {
    std::vector<engine::AssetBundleManifest::Bundle> entries;
    for (const auto& bundle : bundles_) {
        // Any 32 hex digits do: the manager never checks them.
        std::size_t seed = std::hash<std::string>{}(bundle.name);
        char hex[33];
        // With a 64-bit size_t each half prints 16 digits, and the terminator fills the 33rd
        // place. The same name gives the same hash within a run.
        std::snprintf(hex, sizeof hex, "%016zx%016zx", seed, ~seed);
        entries.push_back({bundle.name, *engine::Hash128::Parse(hex), bundle.dependencies});
    }
    return engine::AssetBundleManifest::Create(std::move(entries), {})->ToJson();
}

void BundleContent::WriteBundle(const fs::path& root, const std::string& name) const {
    for (const auto& bundle : bundles_) {
        // The first bundle of that name is written; an unknown name throws, so a typing error in a
        // test does not pass as a missing file.
        if (bundle.name != name) continue;
        ZipEntries entries;
        for (const auto& [path, bytes] : bundle.assets) entries.emplace_back(AssetPath(path), bytes);
        WriteZip(root / bundle.name, entries);
        return;
    }
    throw std::invalid_argument("no bundle " + name);
}

void BundleContent::Write(const fs::path& root, const std::string& packageName) const {
    for (const auto& bundle : bundles_) WriteBundle(root, bundle.name);
    WriteZip(root / "assetsmap_bytes.assetbundle", {{AssetPath("AssetsMap.bytes"), MapText()}});
    WriteZip(root / packageName, {{"AssetBundleManifest", ManifestJson()}});
}

// [SECTION] PNG

namespace {

std::uint32_t Crc32(const std::string& bytes) {
    // Holds the CRC of each byte value, computed once on first use, so the loop below handles a
    // byte per step instead of a bit.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char b : bytes) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
    return crc ^ 0xffffffffu;
}

void PutBigEndian(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

void PutChunk(std::string& out, const char* type, const std::string& data) {
    PutBigEndian(out, static_cast<std::uint32_t>(data.size()));
    // The checksum covers type and data but not the length, so the two are joined first.
    std::string typed = std::string(type, 4) + data;
    out += typed;
    PutBigEndian(out, Crc32(typed));
}

// A zlib stream of stored blocks.
std::string Stored(const std::string& raw) {
    std::string out = "\x78\x01";
    std::size_t offset = 0;
    // A block's length field has 16 bits, so 70000 bytes become blocks of 65535 and 4465, the
    // second marked as last. The loop runs at least once, which gives empty input its one final
    // block.
    do {
        std::size_t n = std::min<std::size_t>(65535, raw.size() - offset);
        const bool last = offset + n == raw.size();
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(n & 0xff);
        out += static_cast<char>(n >> 8);
        // The length is followed by its complement, low byte first: 18 is written as 12 00 ED FF
        // in hex.
        out += static_cast<char>(~n & 0xff);
        out += static_cast<char>((~n >> 8) & 0xff);
        out.append(raw, offset, n);
        offset += n;
    } while (offset < raw.size());
    // The Adler-32 checksum that ends a zlib stream, big-endian unlike the block lengths.
    std::uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    PutBigEndian(out, (b << 16) | a);
    return out;
}

}  // namespace

std::string PngImage(int width, int height) {
    std::string png = "\x89PNG\r\n\x1a\n";
    std::string header;
    PutBigEndian(header, static_cast<std::uint32_t>(width));
    PutBigEndian(header, static_cast<std::uint32_t>(height));
    // The explicit length is needed because the literal contains zero bytes.
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8-bit RGBA
    PutChunk(png, "IHDR", header);
    std::string raw;
    for (int y = 0; y < height; ++y) {
        // Every row starts with a filter byte, so a 2 x 2 image has 2 * (1 + 2 * 4) = 18 raw
        // bytes.
        raw += '\0';  // no filter
        for (int x = 0; x < width; ++x) raw += std::string("\x20\x80\xe0\xff", 4);
    }
    PutChunk(png, "IDAT", Stored(raw));
    PutChunk(png, "IEND", "");
    return png;
}
