/*
 * Collects named entries, from files or from memory, and writes them as one zip archive. Adding an
 * entry just records it; Write does the work: it checks that the source files open, sorts the
 * entries by name, hands them to libzip and closes the archive. Order, time stamp and file mode
 * are fixed, so neither the order of the Add calls nor the files' own times show in the result.
 * Failures reach the caller as BundleWriteError.
 */
#include "tools/bundle_writer.h"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <array>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "util/Digest.h"

namespace hotstart::tool {

namespace {

// 1980-01-01 00:00:00, the first moment a DOS time stamp can hold.
constexpr zip_uint16_t kDosTime = 0;
// A DOS date packs years since 1980 from bit 9, the month from bit 5 and the day below: 0 + 32 + 1
// = 33.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// Octal: the regular-file type bit plus permissions rw-r--r--.
constexpr zip_uint32_t kRegularFileMode = 0100644;
constexpr zip_uint32_t kDeflateLevel = 9;

// Discarding drops the archive without writing it, so an exception midway leaves no partial
// bundle.
struct ZipDiscard {
    void operator()(zip_t* zip) const { zip_discard(zip); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

[[noreturn]] void Fail(const std::filesystem::path& target, std::string_view what) {
    throw BundleWriteError(fmt::format("cannot write bundle {}: {}", target.string(), what));
}

// libzip writes no file for an archive without entries; an empty bundle is
// still a valid archive: the end-of-central-directory record alone.
void WriteEmptyArchive(const std::filesystem::path& target) {
    // The four signature bytes are given; the other 18 are zero-initialised, which means no
    // entries, no directory and no comment.
    static constexpr std::array<char, 22> kEndRecord{'P', 'K', 5, 6};
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(kEndRecord.data(), kEndRecord.size());
    // Flushing pushes the buffered bytes out while the error can still be reported; a failed open
    // also ends up here.
    if (!out.flush()) Fail(target, "write failed");
}

void AddEntry(zip_t* zip, const std::string& name, zip_source_t* source, Compression compression,
              const std::filesystem::path& target) {
    if (!source) Fail(target, zip_strerror(zip));
    // Without the overwrite flag a duplicate name makes this call fail. The archive takes over the
    // source only on success, hence the free below.
    zip_int64_t index = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(source);
        Fail(target, fmt::format("entry \"{}\": {}", name, zip_strerror(zip)));
    }
    auto entry = static_cast<zip_uint64_t>(index);
    bool deflate = compression == Compression::Deflate;
    // The Unix mode belongs in the upper 16 bits of the external attributes, hence the shift.
    if (zip_set_file_compression(zip, entry, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, deflate ? kDeflateLevel : 0) != 0 ||
        zip_file_set_dostime(zip, entry, kDosTime, kDosDate, 0) != 0 ||
        zip_file_set_external_attributes(zip, entry, 0, ZIP_OPSYS_UNIX, kRegularFileMode << 16) != 0) {
        Fail(target, fmt::format("entry \"{}\": {}", name, zip_strerror(zip)));
    }
}

// libzip opens the sources only while it writes the archive, and then blames
// the archive; each source is opened here first so that a file that cannot
// be read is named.
void CheckReadable(const std::filesystem::path& source) {
    std::FILE* file = std::fopen(source.c_str(), "rb");
    if (!file) {
        throw BundleWriteError(fmt::format("cannot read {}: {}", source.string(), std::strerror(errno)));
    }
    std::fclose(file);
}

}  // namespace

void BundleWriter::AddFile(std::string entryName, std::filesystem::path source) {
    entries_.push_back({std::move(entryName), std::move(source), {}});
}

void BundleWriter::AddBytes(std::string entryName, std::string bytes) {
    // The empty source path is what tells Write to take the bytes instead of a file.
    entries_.push_back({std::move(entryName), {}, std::move(bytes)});
}

void BundleWriter::Write(const std::filesystem::path& target) const {
    if (entries_.empty()) return WriteEmptyArchive(target);
    for (const auto& entry : entries_) {
        if (!entry.source.empty()) CheckReadable(entry.source);
    }

    // Sorting pointers avoids copying the stored bytes and leaves entries_ untouched in this const
    // method.
    std::vector<const Entry*> sorted;
    sorted.reserve(entries_.size());
    for (const auto& entry : entries_) sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });

    int code = 0;
    ZipHandle zip(zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code));
    if (!zip) {
        // There is no archive handle to ask after a failed open, so the message is built from the
        // code and copied before the error is released.
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        Fail(target, text);
    }
    for (const Entry* entry : sorted) {
        // The 0 keeps ownership of the bytes here: libzip reads them during zip_close, so entries_
        // must stay unchanged until then. For files, -1 means up to the end.
        zip_source_t* source = entry->source.empty()
                                   ? zip_source_buffer(zip.get(), entry->bytes.data(), entry->bytes.size(), 0)
                                   : zip_source_file(zip.get(), entry->source.c_str(), 0, -1);
        AddEntry(zip.get(), entry->name, source, compression_, target);
    }
    // Sources are read here; on failure the handle still owns the archive
    // and discards it, leaving the target as it was.
    if (zip_close(zip.get()) != 0) {
        int code = zip_error_code_zip(zip_get_error(zip.get()));
        if (code == ZIP_ER_READ || code == ZIP_ER_OPEN) {
            throw BundleWriteError(fmt::format("cannot read an asset of bundle {}: {}", target.filename().string(),
                                               zip_strerror(zip.get())));
        }
        Fail(target, zip_strerror(zip.get()));
    }
    // A successful close has already freed the archive; without the release the handle would
    // discard it a second time.
    zip.release();
}

std::string FileMd5(const std::filesystem::path& file) {
    // Translated so that callers handle the same error type as for Write.
    try {
        return Digest::FileMd5Hex(file.string());
    } catch (const std::system_error&) {
        throw BundleWriteError(fmt::format("cannot read {}", file.string()));
    }
}

}  // namespace hotstart::tool
