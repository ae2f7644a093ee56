// The diff manifest reader on arbitrary text. Every input either throws
// DiffManifestError or gives a manifest that is written and read back
// unchanged, and that compares as expected with itself and with nothing;
// reading it in pieces gives the same manifest or leaves it to the whole
// reading, and never accepts a text the whole reading refuses.
//
// Each input is read twice: as it is, and expanded through a table of
// manifest tokens (bytes below the table's size stand for a token, the others
// for themselves), so that the fuzzer reaches entries and their members
// without a seed corpus.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "hotstart/engine/log.h"
#include "util/DiffRes.h"
#include "util/diff_res_internal.h"

using namespace hotstart;

namespace {

constexpr std::string_view kTokens[] = {
    "{",        "}",           "[",          "]",          ",",          ":",
    "\"file\"", "\"md5\"",     "\"lenth\"",  "\"param\"",  "\"extra\"",  "null",
    "true",     "0",           "-1",         "2147483647", "2147483648", "1.5e3",
    "\"k\"",    "\"a/b.bundle\"", "\"..\\/x\"", "\"\\u540d\\u5b57\"", "\"\\\\\"", "\"\\ud800\"",
    "\"d41d8cd98f00b204e9800998ecf8427e\"",   "{\"k\":{\"file\":\"k\",\"md5\":\"m\",\"lenth\":1,\"param\":null}}",
};
constexpr std::size_t kTokenCount = sizeof kTokens / sizeof kTokens[0];

std::string Expand(std::string_view input) {
    std::string text;
    for (char c : input) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < kTokenCount) {
            text += kTokens[byte];
        } else {
            text += c;
        }
    }
    return text;
}

void Check(std::string_view text) {
    DiffMap manifest;
    // A text read in pieces (large manifests are) reads as the whole text
    // does, or is left to the whole reading: never another manifest.
    const std::optional<DiffMap> pieces = diff_res_internal::ReadInPieces(text, 7);
    try {
        manifest = DiffRes::ReadJson(text);
    } catch (const DiffManifestError&) {
        if (pieces) __builtin_trap();
        return;
    }
    if (pieces ? !(*pieces == manifest) : !text.starts_with("\xEF\xBB\xBF")) __builtin_trap();
    const std::string written = DiffRes::SerializeJson(manifest);
    const DiffMap again = DiffRes::ReadJson(written);  // our own output must always read
    if (!(again == manifest)) __builtin_trap();
    if (DiffRes::SerializeJson(again) != written) __builtin_trap();
    if (!DiffRes::GetDiffResLenthDic(manifest, manifest, true).empty()) __builtin_trap();
    if (DiffRes::GetDiffRes(manifest, DiffMap{}, true).size() != manifest.size()) __builtin_trap();
    if (!DiffRes::GetDiffRes(manifest, DiffMap{}, false).empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Refused keys log a line each; the fuzzer's output should stay readable.
    engine::Debug::ClearSinks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    Check(input);
    Check(Expand(input));
    return 0;
}
