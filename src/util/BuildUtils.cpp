/*
 * Decides whether one dotted version text is newer than another by splitting both at the dots and
 * comparing the first three pieces as numbers. The parsing helpers throw on a bad piece, and
 * CheckIsNewVersion turns that into one log line and the answer false, so a version that cannot be
 * read counts as not newer.
 */
#include "util/BuildUtils.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <stdexcept>
#include <string>
#include <vector>

#include "hotstart/engine/log.h"
#include "util/LogText.h"

namespace hotstart {

namespace {

// Empty pieces are kept: "1..2" gives "1", "" and "2", and an empty text gives one empty piece.
// The views point into the caller's text.
std::vector<std::string_view> SplitAtDots(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        pieces.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return pieces;
        start = dot + 1;
    }
}

bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A decimal 32-bit integer with optional surrounding white space and sign.
std::int32_t ParseVersionPiece(std::string_view piece) {
    std::string_view text = piece;
    while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
    // from_chars takes a minus sign but no plus, so the plus is dropped here. "+-5" keeps it and
    // fails instead of reading as -5.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-') text.remove_prefix(1);
    std::int32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error == std::errc::result_out_of_range) {
        throw std::out_of_range("version piece \"" + std::string(piece) + "\" does not fit 32 bits");
    }
    // The end comparison refuses trailing characters, as in "3b".
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
        throw std::invalid_argument("version piece \"" + std::string(piece) + "\" is not a decimal number");
    }
    return value;
}

// Needs at least three pieces; the caller checks that first.
std::array<std::int32_t, 3> ParseVersion(const std::vector<std::string_view>& pieces) {
    return {ParseVersionPiece(pieces[0]), ParseVersionPiece(pieces[1]), ParseVersionPiece(pieces[2])};
}

}  // namespace

// From "1.9.5" to "1.10.0" is true, since 10 is more than 9 as a number; equal versions give
// false.
bool BuildUtils::CheckIsNewVersion(std::string_view sourceVersion, std::string_view targetVersion) {
    try {
        std::vector<std::string_view> source = SplitAtDots(sourceVersion);
        std::vector<std::string_view> target = SplitAtDots(targetVersion);
        if (source.size() < 3 || target.size() < 3) return false;
        // Lexicographic on (major, minor, patch): the first difference decides.
        return ParseVersion(target) > ParseVersion(source);
    } catch (const std::exception& error) {
        engine::Debug::LogError(fmt::format("parse version error. clientversion: {} serverversion: {}\n {}\n{}",
                                            EscapeForLog(sourceVersion), EscapeForLog(targetVersion), error.what(),
                                            engine::ThrowSiteStackTrace()));
    }
    return false;
}

}  // namespace hotstart
