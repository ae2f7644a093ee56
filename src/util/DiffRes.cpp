// [SECTION] digest and length
// [SECTION] reading
// [SECTION] writing
// [SECTION] comparing

#include "util/DiffRes.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <charconv>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include "diagnostics/D.h"
#include "launch/AOTConst.h"
#include "util/Digest.h"
#include "util/FileHelp.h"
#include "util/PathGuard.h"

namespace sj = simdjson::ondemand;

namespace {

bool IsRegularFile(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// A negative size describes no file: the entry is refused like an unsafe
// path, so no download plan and no progress figure counts it.
bool CheckLength(std::string_view key, std::int32_t lenth, std::string_view what) {
    if (lenth >= 0) return true;
    D::LogError(fmt::format("{}: refused entry \"{}\" with negative lenth {}", what, key, lenth));
    return false;
}

}  // namespace

// [SECTION] digest and length

std::string DiffRes::GetFileMD5(const std::string& filePath) {
    if (!IsRegularFile(filePath)) return {};
    return Digest::FileMd5Hex(filePath);
}

std::int64_t DiffRes::GetFileLenth(const std::string& path) {
    return static_cast<std::int64_t>(std::filesystem::file_size(path));
}

// [SECTION] reading

namespace {

// Extra members are validated while they are skipped; this bounds how deep
// such a member may nest.
constexpr int kMaxSkippedDepth = 64;

std::string Shown(std::string_view key) {
    constexpr std::size_t kLimit = 120;
    std::string shown(key.substr(0, kLimit));
    for (auto& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20) c = '?';
    }
    if (key.size() > kLimit) shown += "...";
    return shown;
}

[[noreturn]] void Fail(std::string_view what, simdjson::error_code error) {
    throw DiffManifestError(fmt::format("diff manifest: {} ({})", what, simdjson::error_message(error)));
}

[[noreturn]] void FailEntry(std::string_view key, std::string_view what, simdjson::error_code error) {
    throw DiffManifestError(fmt::format("diff manifest entry \"{}\": {} ({})", Shown(key), what,
                                        simdjson::error_message(error)));
}

void SkipValidated(sj::value value, std::string_view key, int depth) {
    if (depth > kMaxSkippedDepth) FailEntry(key, "a member nests too deeply", simdjson::DEPTH_ERROR);
    sj::json_type type;
    if (auto error = value.type().get(type)) FailEntry(key, "a member holds no JSON value", error);
    simdjson::error_code error = simdjson::SUCCESS;
    switch (type) {
        case sj::json_type::object: {
            sj::object object;
            if ((error = value.get_object().get(object))) break;
            for (auto member : object) {
                sj::field field;
                std::string_view name;
                if ((error = std::move(member).get(field)) || (error = field.unescaped_key().get(name))) break;
                SkipValidated(field.value(), key, depth + 1);
            }
            break;
        }
        case sj::json_type::array: {
            sj::array array;
            if ((error = value.get_array().get(array))) break;
            for (auto element : array) {
                sj::value inner;
                if ((error = std::move(element).get(inner))) break;
                SkipValidated(inner, key, depth + 1);
            }
            break;
        }
        case sj::json_type::string: {
            std::string_view text;
            error = value.get_string().get(text);
            break;
        }
        case sj::json_type::number: {
            sj::number number;
            error = value.get_number().get(number);
            break;
        }
        case sj::json_type::boolean: {
            bool flag;
            error = value.get_bool().get(flag);
            break;
        }
        case sj::json_type::null: {
            bool isNull = false;
            error = value.is_null().get(isNull);
            if (!error && !isNull) error = simdjson::N_ATOM_ERROR;
            break;
        }
    }
    if (error) FailEntry(key, "a member is not valid JSON", error);
}

std::optional<std::string> ReadNullableString(sj::value value, std::string_view key, const char* member) {
    sj::json_type type;
    if (auto error = value.type().get(type)) FailEntry(key, fmt::format("\"{}\" holds no JSON value", member), error);
    if (type == sj::json_type::null) {
        bool isNull = false;
        auto error = value.is_null().get(isNull);
        if (error || !isNull) FailEntry(key, fmt::format("\"{}\" is not a string or null", member),
                                        error ? error : simdjson::N_ATOM_ERROR);
        return std::nullopt;
    }
    std::string_view text;
    if (auto error = value.get_string().get(text)) {
        FailEntry(key, fmt::format("\"{}\" is not a string or null", member), error);
    }
    return std::string(text);
}

std::int32_t ReadLength(sj::value value, std::string_view key) {
    std::int64_t number = 0;
    if (auto error = value.get_int64().get(number)) FailEntry(key, "\"lenth\" is not an integer", error);
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
        FailEntry(key, "\"lenth\" does not fit 32 bits", simdjson::NUMBER_OUT_OF_RANGE);
    }
    return static_cast<std::int32_t>(number);
}

JsonDiffItem ReadItem(sj::value value, std::string_view key) {
    sj::object object;
    if (auto error = value.get_object().get(object)) FailEntry(key, "the entry is not a JSON object", error);
    JsonDiffItem item;
    for (auto member : object) {
        sj::field field;
        std::string_view name;
        if (auto error = std::move(member).get(field)) FailEntry(key, "malformed entry", error);
        if (auto error = field.unescaped_key().get(name)) FailEntry(key, "malformed member name", error);
        // `name` lives in the parser's string buffer until the next string
        // is read, so it is compared before the value is.
        if (name == "file") {
            item.file = ReadNullableString(field.value(), key, "file");
        } else if (name == "md5") {
            item.md5 = ReadNullableString(field.value(), key, "md5");
        } else if (name == "lenth") {
            item.lenth = ReadLength(field.value(), key);
        } else if (name == "param") {
            item.param = ReadNullableString(field.value(), key, "param");
        } else {
            SkipValidated(field.value(), key, 1);
        }
    }
    return item;
}

DiffMap ParseManifest(simdjson::padded_string_view text) {
    sj::parser parser;
    sj::document document;
    if (auto error = parser.iterate(text).get(document)) Fail("the text is not JSON", error);
    sj::object root;
    if (auto error = document.get_object().get(root)) {
        Fail(error == simdjson::INCORRECT_TYPE ? "the top level is not a JSON object" : "the text is not JSON", error);
    }
    DiffMap manifest;
    for (auto member : root) {
        sj::field field;
        std::string_view name;
        if (auto error = std::move(member).get(field)) Fail("malformed top-level object", error);
        if (auto error = field.unescaped_key().get(name)) Fail("malformed entry key", error);
        std::string key(name);
        JsonDiffItem item = ReadItem(field.value(), key);
        if (!PathGuard::CheckRelative(key, "ReadJson") || !CheckLength(key, item.lenth, "ReadJson")) continue;
        manifest.Set(std::move(key), std::move(item));
    }
    const char* rest = nullptr;
    if (document.current_location().get(rest) == simdjson::SUCCESS) {
        Fail("text follows the top-level object", simdjson::TRAILING_CONTENT);
    }
    return manifest;
}

}  // namespace

DiffMap DiffRes::ReadJson(std::string_view jsonData) {
    // A manifest saved by an editor may start with a byte-order mark.
    if (jsonData.starts_with("\xEF\xBB\xBF")) jsonData.remove_prefix(3);
    simdjson::padded_string padded(jsonData);
    return ParseManifest(padded);
}

DiffMap DiffRes::ReadFileJson(const std::string& filePath) {
    if (!IsRegularFile(filePath)) {
        D::LogError(fmt::format("ReadFileJson: no manifest file at {}", filePath));
        return {};
    }
    std::optional<std::string> text = FileHelp::SafeReadAllText(filePath);
    if (!text) return {};  // SafeReadAllText logged why
    if (text->capacity() >= text->size() + simdjson::SIMDJSON_PADDING) {
        return ParseManifest(simdjson::padded_string_view(text->data(), text->size(), text->capacity()));
    }
    return ReadJson(*text);
}

// [SECTION] writing

namespace {

void AppendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0x0F];
        }
    }
    out.append(text, run);
    out += '"';
}

void AppendNullable(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        AppendJsonString(out, *text);
    } else {
        out += "null";
    }
}

std::string ManifestRoot(const std::string& path) {
    std::string root = FileHelp::FormatToEnginePath(path);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

}  // namespace

std::string DiffRes::SerializeJson(const DiffMap& manifest) {
    std::string out;
    out.reserve(2 + manifest.size() * 160);
    out += '{';
    bool first = true;
    for (const auto& entry : manifest) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, entry.key);
        out += ":{\"file\":";
        AppendNullable(out, entry.value.file);
        out += ",\"md5\":";
        AppendNullable(out, entry.value.md5);
        out += ",\"lenth\":";
        char digits[16];
        auto end = std::to_chars(digits, digits + sizeof digits, entry.value.lenth).ptr;
        out.append(digits, end);
        out += ",\"param\":";
        AppendNullable(out, entry.value.param);
        out += '}';
    }
    out += '}';
    return out;
}

void DiffRes::WriteJson(const std::string& path) {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    FileHelp::Recursive(path, files, folders, "");
    const std::string root = ManifestRoot(path);
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    DiffMap manifest;
    manifest.reserve(files.size());
    for (const auto& file : files) {
        if (file.ends_with(".manifest")) continue;
        // Only the leading root is removed: the same text deeper in the path
        // is part of the key.
        std::string key = file.starts_with(prefix) ? file.substr(prefix.size()) : file;
        if (!simdjson::validate_utf8(key)) {
            throw std::invalid_argument("WriteJson: the name of " + Shown(file) + " is not UTF-8");
        }
        std::int64_t length = GetFileLenth(file);
        if (length > std::numeric_limits<std::int32_t>::max()) {
            throw std::out_of_range("WriteJson: " + file + " is 2 GiB or larger");
        }
        JsonDiffItem item{key, GetFileMD5(file), static_cast<std::int32_t>(length), std::nullopt};
        manifest.Add(std::move(key), std::move(item));
    }
    FileHelp::SafeWriteAllText(prefix + AOTConst::diffJsonName, SerializeJson(manifest));
}

// [SECTION] comparing

namespace {

// Walks `high` in order and hands every selected entry to `select`. An
// entry with a negative size (from a manifest built in memory; reading
// drops them) is never selected.
template <class Select>
void SelectChanged(const DiffMap& high, const DiffMap& low, bool addExtra, Select&& select) {
    for (const auto& entry : high) {
        const JsonDiffItem* other = low.FindHashed(entry.key, entry.hash);
        if (!(other ? other->md5 != entry.value.md5 : addExtra)) continue;
        if (CheckLength(entry.key, entry.value.lenth, "GetDiffRes")) select(entry);
    }
}

}  // namespace

DiffMap DiffRes::GetDiffRes(const DiffMap& high, const DiffMap& low, bool addExtra) {
    DiffMap result;
    SelectChanged(high, low, addExtra, [&](const DiffMap::Entry& entry) { result.Add(entry.key, entry.value); });
    return result;
}

DiffLengthMap DiffRes::GetDiffResLenthDic(const DiffMap& high, const DiffMap& low, bool addExtra) {
    DiffLengthMap result;
    SelectChanged(high, low, addExtra,
                  [&](const DiffMap::Entry& entry) { result.Add(entry.key, entry.value.lenth); });
    return result;
}
