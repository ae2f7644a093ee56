#pragma once
// The resource diff manifest ("diffJson.json"): every file of a published
// resource folder by relative path, MD5 digest and length.
//
//   DiffRes::WriteJson("build/res");                         // writes build/res/diffJson.json
//   DiffMap server = DiffRes::ReadJson(serverText);          // throws DiffManifestError
//   DiffMap local = DiffRes::ReadFileJson(root + "/diffJson.json");
//   DiffLengthMap plan = DiffRes::GetDiffResLenthDic(server, local, true);
//   for (const auto& entry : plan) download(entry.key, entry.value);
//
// File format: one compact JSON object; each member is an entry's key, in
// insertion order, with the value {"file":...,"md5":...,"lenth":N,"param":null}.
// Reading fills the members an entry names (absent strings stay null, an
// absent "lenth" is 0), skips members with other names, accepts every
// standard JSON escape and a leading UTF-8 byte-order mark, and lets a
// repeated key replace the earlier value in its place.
//
// Keys are relative paths from outside: one that PathGuard refuses (absolute,
// "..", backslash, ...) is dropped from the manifest with one error line, so
// no later step can act on it. An entry with a negative "lenth" is dropped
// the same way ("ReadJson: refused entry "<key>" with negative lenth <n>"),
// and comparison never selects one ("GetDiffRes: ..." for a map built in
// memory), so no plan or progress figure counts a negative size.
//
// Comparison selects the entries of `high` whose digest differs from the same
// key's digest in `low` (a null digest differs from every non-null one), plus
// with `addExtra` the keys that `low` lacks; the result keeps `high`'s order.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hotstart/engine/singleton.h"
#include "util/DiffMap.h"
#include "util/OrderedMap.h"

namespace hotstart {

// The manifest is a DiffMap (util/DiffMap.h). A comparison's result for download planning: relative path -> `lenth`.
using DiffLengthMap = OrderedMap<std::int32_t>;

// Text that is not a manifest; the message names what is wrong and where.
class DiffManifestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DiffRes : public Singleton<DiffRes> {
public:
    // Lists `path` (a folder, without a trailing separator) with
    // FileHelp::Recursive, skips "*.manifest", and writes the manifest to
    // "<path>/diffJson.json" with SafeWriteAllText. A manifest already in the
    // folder is listed like any file. A listing, digest or length failure
    // (and a file of 2 GiB or more, whose length the format cannot hold)
    // throws, and nothing is written.
    static void WriteJson(const std::string& path);

    // 32 lower-case hex digits; "" when no file exists at the path. The file
    // is streamed; a read error throws std::system_error.
    static std::string GetFileMD5(const std::string& filePath);
    // Throws std::filesystem::filesystem_error for a missing file.
    static std::int64_t GetFileLenth(const std::string& path);

    // A missing or unreadable file gives an empty manifest and one error line;
    // text that is not a manifest throws DiffManifestError.
    static DiffMap ReadFileJson(const std::string& filePath);
    static DiffMap ReadJson(std::string_view jsonData);
    // The compact text WriteJson writes (a null field as null; WriteJson
    // never sets `param`). Strings must be UTF-8.
    static std::string SerializeJson(const DiffMap& manifest);

    static DiffMap GetDiffRes(const DiffMap& high, const DiffMap& low, bool addExtra);
    static DiffLengthMap GetDiffResLenthDic(const DiffMap& high, const DiffMap& low, bool addExtra);
};

}  // namespace hotstart
