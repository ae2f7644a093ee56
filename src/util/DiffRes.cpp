// [SECTION] digest and length
// [SECTION] reading
// [SECTION] writing
// [SECTION] comparing

#include "util/DiffRes.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <memory>
#include <vector>

#include "hotstart/config/AOTConst.h"
#include "hotstart/diagnostics/D.h"
#include "util/Digest.h"
#include "hotstart/util/FileHelp.h"
#include "util/LogText.h"
#include "util/PathGuard.h"
#include "util/diff_res_internal.h"
#include "util/posix_file_internal.h"

namespace hotstart {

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
    D::LogError(fmt::format("{}: refused entry \"{}\" with negative lenth {}", what, EscapeForLog(key), lenth));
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

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of a string token (as simdjson's raw_json_token gives it, with its
// quotes and the spaces after it) when it holds no escape; nullopt when it
// must be unescaped. Most texts of a manifest need no escape, and a view of
// the document costs neither a copy nor room in the parser's string buffer.
std::optional<std::string_view> PlainString(std::string_view token) {
    while (!token.empty() && IsJsonSpace(token.back())) token.remove_suffix(1);
    if (token.size() < 2 || token.front() != '"' || token.back() != '"') return std::nullopt;
    std::string_view inner = token.substr(1, token.size() - 2);
    if (inner.find('\\') != std::string_view::npos) return std::nullopt;
    return inner;
}

// A member name as written when it holds no escape, else unescaped.
simdjson::error_code ReadMemberName(sj::field& field, std::string_view& name) {
    // The document is validated whole before it is iterated, so the name
    // ends at a quote.
    const char* start = field.key().raw();
    const char* end = start;
    while (*end != '"' && *end != '\\') ++end;
    if (*end == '"') {
        name = std::string_view(start, static_cast<std::size_t>(end - start));
        return simdjson::SUCCESS;
    }
    return field.unescaped_key().get(name);
}

// The view lives as long as the parsed document.
std::optional<std::string_view> ReadNullableString(sj::value value, std::string_view key, const char* member) {
    sj::json_type type;
    if (auto error = value.type().get(type)) FailEntry(key, fmt::format("\"{}\" holds no JSON value", member), error);
    if (type == sj::json_type::null) {
        bool isNull = false;
        auto error = value.is_null().get(isNull);
        if (error || !isNull) FailEntry(key, fmt::format("\"{}\" is not a string or null", member),
                                        error ? error : simdjson::N_ATOM_ERROR);
        return std::nullopt;
    }
    if (type == sj::json_type::string) {
        if (auto plain = PlainString(value.raw_json_token())) {
            // Consumed all the same: on-demand parsing validates only what
            // it steps over, and a value left unread is skipped loosely.
            sj::raw_json_string raw;
            if (auto error = value.get_raw_json_string().get(raw)) {
                FailEntry(key, fmt::format("\"{}\" is not a string or null", member), error);
            }
            return plain;
        }
    }
    std::string_view text;
    if (auto error = value.get_string().get(text)) {
        FailEntry(key, fmt::format("\"{}\" is not a string or null", member), error);
    }
    return text;
}

std::int32_t ReadLength(sj::value value, std::string_view key) {
    std::int64_t number = 0;
    if (auto error = value.get_int64().get(number)) FailEntry(key, "\"lenth\" is not an integer", error);
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max()) {
        FailEntry(key, "\"lenth\" does not fit 32 bits", simdjson::NUMBER_OUT_OF_RANGE);
    }
    return static_cast<std::int32_t>(number);
}

DiffItemView ReadItem(sj::value value, std::string_view key) {
    sj::object object;
    if (auto error = value.get_object().get(object)) FailEntry(key, "the entry is not a JSON object", error);
    DiffItemView item;
    for (auto member : object) {
        sj::field field;
        std::string_view name;
        if (auto error = std::move(member).get(field)) FailEntry(key, "malformed entry", error);
        if (auto error = ReadMemberName(field, name)) FailEntry(key, "malformed member name", error);
        if (name == "file") {
            item.file = ReadNullableString(field.value(), key, "file");
        } else if (name == "md5") {
            item.md5 = ReadNullableString(field.value(), key, "md5");
        } else if (name == "lenth") {
            item.lenth = ReadLength(field.value(), key);
        } else if (name == "param") {
            item.param = ReadNullableString(field.value(), key, "param");
        } else if (name == "sha256") {
            item.sha256 = ReadNullableString(field.value(), key, "sha256");
        } else {
            SkipValidated(field.value(), key, 1);
        }
    }
    return item;
}

// An entry that is read and dropped: its key is unsafe or its size negative.
struct Refusal {
    std::string key;
    std::int32_t lenth = 0;
};

// Logs one line for an entry that is dropped.
bool Accept(std::string_view key, std::int32_t lenth) {
    return PathGuard::CheckRelative(key, "ReadJson") && CheckLength(key, lenth, "ReadJson");
}

// Refusals are logged at once, or kept in `deferred` to be logged once the
// whole text has been read.
void ReadEntries(sj::object root, DiffMap& manifest, std::vector<Refusal>* deferred) {
    for (auto member : root) {
        sj::field field;
        std::string_view key;
        if (auto error = std::move(member).get(field)) Fail("malformed top-level object", error);
        if (auto error = ReadMemberName(field, key)) Fail("malformed entry key", error);
        DiffItemView item = ReadItem(field.value(), key);
        if (!deferred) {
            if (Accept(key, item.lenth)) manifest.SetFromViews(key, item);
        } else if (item.lenth < 0 || !PathGuard::IsSafeRelative(key)) {
            deferred->push_back(Refusal{std::string(key), item.lenth});
        } else {
            manifest.SetFromViews(key, item);
        }
    }
}

void ReadDocument(sj::parser& parser, simdjson::padded_string_view text, DiffMap& manifest,
                  std::vector<Refusal>* deferred) {
    sj::document document;
    if (auto error = parser.iterate(text).get(document)) Fail("the text is not JSON", error);
    sj::object root;
    if (auto error = document.get_object().get(root)) {
        Fail(error == simdjson::INCORRECT_TYPE ? "the top level is not a JSON object" : "the text is not JSON", error);
    }
    ReadEntries(root, manifest, deferred);
    const char* rest = nullptr;
    if (document.current_location().get(rest) == simdjson::SUCCESS) {
        Fail("text follows the top-level object", simdjson::TRAILING_CONTENT);
    }
}

DiffMap ParseManifest(simdjson::padded_string_view text) {
    sj::parser parser;
    DiffMap manifest;
    ReadDocument(parser, text, manifest, nullptr);
    manifest.ShrinkToFit();
    return manifest;
}

// Texts above this are read in pieces of about this size (diff_res_internal.h).
constexpr std::size_t kPieceBytes = 256 * 1024;

// Follows the text of one top-level object, a block at a time, and cuts it
// between its members into pieces of `pieceBytes` or more. It follows only
// strings and nesting; simdjson validates each piece. Anything that is not
// plainly one object (no opening brace, an empty member, a stray bracket,
// text after the closing brace, no closing brace) makes `plain()` false, and
// the caller reads the whole text, whose reading names the fault.
class MemberScanner {
public:
    // A piece: the members from `begin` to `end` (offsets in the text),
    // without the brace or comma on either side.
    struct Piece {
        std::uint64_t begin;
        std::uint64_t end;
    };

    explicit MemberScanner(std::size_t pieceBytes) : pieceBytes_(pieceBytes) {}

    bool plain() const { return plain_; }
    const std::vector<Piece>& pieces() const { return pieces_; }
    // An upper bound of the entries the members make.
    std::size_t memberCount() const { return members_; }

    // The next block of the text; false once the text is not plain.
    bool Feed(std::string_view block) {
        for (std::size_t i = 0; plain_ && i < block.size(); ++i) Step(block[i], offset_ + i);
        offset_ += block.size();
        return plain_;
    }
    // At the end of the text.
    bool Finish() {
        plain_ = plain_ && place_ == Place::After && !inString_;
        return plain_;
    }

private:
    enum class Place { Before, Inside, After };

    void Step(char c, std::uint64_t at) {
        if (place_ == Place::Before || place_ == Place::After) {
            if (IsJsonSpace(c)) return;
            if (place_ == Place::Before && c == '{') {
                place_ = Place::Inside;
                pieceBegin_ = at + 1;
                return;
            }
            plain_ = false;
            return;
        }
        if (inString_) {
            if (escaped_) {
                escaped_ = false;
            } else if (c == '\\') {
                escaped_ = true;
            } else if (c == '"') {
                inString_ = false;
            }
            return;
        }
        if (IsJsonSpace(c)) return;
        const bool memberSoFar = memberSeen_;
        memberSeen_ = true;
        if (c == '"') {
            inString_ = true;
        } else if (c == '{' || c == '[') {
            ++depth_;
        } else if ((c == '}' || c == ']') && depth_ > 0) {
            --depth_;
        } else if (c == ']') {
            plain_ = false;
        } else if (c == '}' || (c == ',' && depth_ == 0)) {
            // Only an empty object may have no member between its braces;
            // elsewhere an empty member is a stray comma.
            if (!memberSoFar && (c == ',' || commaSeen_)) plain_ = false;
            ++members_;
            memberSeen_ = false;
            if (c == ',') {
                commaSeen_ = true;
                if (at - pieceBegin_ < pieceBytes_) return;
            } else {
                place_ = Place::After;
            }
            pieces_.push_back(Piece{pieceBegin_, at});
            pieceBegin_ = at + 1;
        }
    }

    std::size_t pieceBytes_;
    std::uint64_t offset_ = 0;
    Place place_ = Place::Before;
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
    bool memberSeen_ = false;
    bool commaSeen_ = false;
    bool plain_ = true;
    std::size_t members_ = 0;
    std::uint64_t pieceBegin_ = 0;
    std::vector<Piece> pieces_;
};

// Reads the pieces that `fill(piece, out)` copies out, after the first '{'
// of `out`; nullopt when a piece is not valid. Refusals are logged at the end.
template <class Fill>
std::optional<DiffMap> ReadPieces(const MemberScanner& scanner, Fill&& fill) {
    DiffMap manifest;
    // Sized once: growing a map of this size leaves freed blocks of
    // megabytes behind in the heap.
    manifest.reserve(scanner.memberCount());
    sj::parser parser;
    std::string piece;
    std::vector<Refusal> refused;
    try {
        for (const MemberScanner::Piece& part : scanner.pieces()) {
            const auto size = static_cast<std::size_t>(part.end - part.begin);
            piece.clear();
            piece.reserve(size + 2 + simdjson::SIMDJSON_PADDING);
            piece.resize(size + 1);
            piece[0] = '{';
            if (!fill(part, piece.data() + 1)) return std::nullopt;
            piece += '}';
            ReadDocument(parser, simdjson::padded_string_view(piece.data(), piece.size(), piece.capacity()), manifest,
                         &refused);
        }
    } catch (const DiffManifestError&) {
        return std::nullopt;
    }
    for (const Refusal& refusal : refused) Accept(refusal.key, refusal.lenth);
    manifest.ShrinkToFit();
    return manifest;
}

// A large stored manifest read from its file in pieces: one pass finds the
// pieces, a second reads each, so the whole text is never held. nullopt
// (nothing logged) when the file cannot be read so or its text is not plain.
std::optional<DiffMap> ReadFileInPieces(const std::string& filePath) {
    try {
        UniqueFd fd = util_internal::OpenForReading(filePath);
        MemberScanner scanner(kPieceBytes);
        std::vector<char> block(kPieceBytes);
        std::uint64_t skipped = 0;
        for (bool first = true;; first = false) {
            std::size_t got = util_internal::ReadSome(fd.get(), block.data(), block.size());
            std::string_view text(block.data(), got);
            // A manifest saved by an editor may start with a byte-order mark.
            if (first && text.starts_with("\xEF\xBB\xBF")) {
                text.remove_prefix(3);
                skipped = 3;
            }
            if (!scanner.Feed(text)) return std::nullopt;
            if (got < block.size()) break;
        }
        if (!scanner.Finish()) return std::nullopt;
        return ReadPieces(scanner, [&](const MemberScanner::Piece& part, char* out) {
            const auto size = static_cast<std::size_t>(part.end - part.begin);
            for (std::size_t done = 0; done < size;) {
                ssize_t got = ::pread(fd.get(), out + done, size - done, static_cast<off_t>(part.begin + skipped + done));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return false;  // changed under us, or an error: read whole
                done += static_cast<std::size_t>(got);
            }
            return true;
        });
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<DiffMap> diff_res_internal::ReadInPieces(std::string_view text, std::size_t pieceBytes) {
    MemberScanner scanner(pieceBytes);
    if (!scanner.Feed(text) || !scanner.Finish()) return std::nullopt;
    return ReadPieces(scanner, [&](const MemberScanner::Piece& part, char* out) {
        text.copy(out, static_cast<std::size_t>(part.end - part.begin), static_cast<std::size_t>(part.begin));
        return true;
    });
}

DiffMap DiffRes::ReadJson(std::string_view jsonData) {
    // A manifest saved by an editor may start with a byte-order mark.
    if (jsonData.starts_with("\xEF\xBB\xBF")) jsonData.remove_prefix(3);
    if (jsonData.size() > 2 * kPieceBytes) {
        if (auto manifest = diff_res_internal::ReadInPieces(jsonData, kPieceBytes)) return std::move(*manifest);
    }
    simdjson::padded_string padded(jsonData);
    return ParseManifest(padded);
}

DiffMap DiffRes::ReadFileJson(const std::string& filePath) {
    if (!IsRegularFile(filePath)) {
        D::LogError(fmt::format("ReadFileJson: no manifest file at {}", filePath));
        return {};
    }
    std::error_code error;
    if (std::filesystem::file_size(filePath, error) > 2 * kPieceBytes && !error) {
        if (auto manifest = ReadFileInPieces(filePath)) return std::move(*manifest);
    }
    std::optional<std::string> text = FileHelp::SafeReadAllText(filePath);
    if (!text) return {};  // SafeReadAllText logged why
    if (text->size() <= 2 * kPieceBytes && text->capacity() >= text->size() + simdjson::SIMDJSON_PADDING) {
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
        if (entry.value.sha256) {
            out += ",\"sha256\":";
            AppendJsonString(out, *entry.value.sha256);
        }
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

// Walks `high` in order and hands the position of every selected entry to
// `select`. An entry with a negative size (from a manifest built in memory;
// reading drops them) is never selected.
template <class Select>
void SelectChanged(const DiffMap& high, const DiffMap& low, bool addExtra, Select&& select) {
    for (std::size_t i = 0; i < high.size(); ++i) {
        std::size_t other = low.PositionOfKeyOf(high, i);
        if (!(other == PositionIndex::kAbsent ? addExtra : !low.SameMd5(other, high, i))) continue;
        if (CheckLength(high.KeyAt(i), high.LenthAt(i), "GetDiffRes")) select(i);
    }
}

}  // namespace

DiffMap DiffRes::GetDiffRes(const DiffMap& high, const DiffMap& low, bool addExtra) {
    DiffMap result;
    SelectChanged(high, low, addExtra, [&](std::size_t position) { result.AppendEntryOf(high, position); });
    return result;
}

DiffLengthMap DiffRes::GetDiffResLenthDic(const DiffMap& high, const DiffMap& low, bool addExtra) {
    DiffLengthMap result;
    SelectChanged(high, low, addExtra,
                  [&](std::size_t position) { result.Add(high.KeyAt(position), high.LenthAt(position)); });
    return result;
}

}  // namespace hotstart
