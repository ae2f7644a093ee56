/*
 * Sets up files for the tool tests, runs the command line inside the test process and reads back
 * what was written. ReadZip opens an archive and passes each index to ReadEntry; EntryNames and
 * EntryBytes filter its list, so each call reads the archive again. Failed checks are non-fatal,
 * and the helpers then return empty or partial results to a test that keeps running.
 */
#include "tools/tool_test_support.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "tools/cli.h"

using namespace hotstart;

namespace fs = std::filesystem;

void WriteFile(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of the statement, so the bytes are flushed before a
    // caller reads the file.
    std::ofstream(file, std::ios::binary) << bytes;
}

std::map<std::string, std::string> FilesBelow(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // Folders themselves are skipped, so an empty one leaves no trace in the map.
        if (entry.is_regular_file()) files[entry.path().lexically_relative(folder).generic_string()] = ReadWholeFile(entry.path());
    }
    return files;
}

std::string Md5(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

unsigned ModeOf(const fs::path& file) {
    struct stat status {};
    // stat follows links, so a link reports its target's mode. If it fails, the zeroed struct
    // makes the result 0.
    EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
    return status.st_mode & 0777;
}

CommandResult RunCommand(const std::vector<std::string>& args, bool interactive) {
    std::ostringstream out, err;
    CommandResult result;
    result.code = hotstart::tool::RunCommandLine(args, {out, err, interactive});
    result.out = out.str();
    result.err = err.str();
    return result;
}

namespace {

struct ZipDiscard {
    // Closes the archive without writing anything back, which suits the read-only open in ReadZip.
    void operator()(zip_t* zip) const { zip_discard(zip); }
};

ZipEntry ReadEntry(zip_t* zip, zip_uint64_t index) {
    zip_stat_t stat;
    zip_stat_index(zip, index, 0, &stat);
    ZipEntry entry;
    entry.name = stat.name;
    entry.method = stat.comp_method;
    entry.mtime = stat.mtime;
    zip_file_get_external_attributes(zip, index, 0, &entry.opsys, &entry.attributes);
    // A field stored in both the local and the central header counts twice.
    entry.extraFields = zip_file_extra_fields_count(zip, index, ZIP_FL_LOCAL) +
                        zip_file_extra_fields_count(zip, index, ZIP_FL_CENTRAL);
    // zip_fread fills this buffer directly, so it must have the uncompressed size first.
    entry.bytes.resize(stat.size);
    zip_file_t* data = zip_fopen_index(zip, index, 0);
    EXPECT_TRUE(data) << entry.name << ": " << zip_strerror(zip);
    if (!data) return entry;
    EXPECT_EQ(zip_fread(data, entry.bytes.data(), stat.size), static_cast<zip_int64_t>(stat.size)) << entry.name;
    zip_fclose(data);
    return entry;
}

}  // namespace

std::vector<ZipEntry> ReadZip(const fs::path& file) {
    int error = 0;
    // ZIP_CHECKCONS adds libzip's stricter consistency checks to the open, so a damaged archive
    // gives null here.
    std::unique_ptr<zip_t, ZipDiscard> zip(zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
    EXPECT_TRUE(zip) << file << " is not a ZIP archive (libzip error " << error << ")";
    std::vector<ZipEntry> entries;
    if (!zip) return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip.get(), 0); ++i) {
        entries.push_back(ReadEntry(zip.get(), static_cast<zip_uint64_t>(i)));
    }
    return entries;
}

std::vector<std::string> EntryNames(const fs::path& file) {
    std::vector<std::string> names;
    for (const auto& entry : ReadZip(file)) names.push_back(entry.name);
    return names;
}

std::string EntryBytes(const fs::path& file, const std::string& name) {
    for (const auto& entry : ReadZip(file)) {
        if (entry.name == name) return entry.bytes;
    }
    ADD_FAILURE() << file << " has no entry " << name;
    return {};
}
