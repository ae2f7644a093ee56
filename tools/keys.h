#pragma once
// `hotstart keygen`, `hotstart sign` and `hotstart verify`: the Ed25519 key
// pair of a game's code images, signing a library into an image, and
// checking one (image format in hotcode/CodeImage.h).
//
//   std::string publicKey = GenerateKeys({"keys/code.key", "keys/code.pub"});   // throws KeyError
//   SignResult result = SignLibrary({"keys/code.key", "build/libgame.so", "content/HotDate/game.image"});
//   hotstart::hotcode::VerifyResult check = VerifyFile("content/HotDate/game.image", publicKey);
//
// The private key is a secret: it is written with mode 0600 and never
// overwritten unless asked; it never appears in an output, a message or a
// log; and it is refused where it would ship or be served, inside a folder
// that holds app.json (an app folder) or res_version.bytes (a bundle root or
// a server folder), whether the path or the file it links to lies there.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hotcode/CodeImage.h"
#include "tools/tool_error.h"

namespace hotstart::tool {

// The exit code of the key commands for each kind of failure.
enum class KeyFailure : int {
    Failure = 1,  // a file could not be read or written; a key that is no key
    Usage = 2,    // bad command line
    Refused = 3,  // a key file exists, an image is already signed, a key in an app folder
};

using KeyError = ToolError<KeyFailure>;

struct KeygenOptions {
    std::filesystem::path privateKey;
    std::filesystem::path publicKey;
    bool force = false;  // replace existing key files
};

// Writes both files (the private key first, mode 0600; the public key 0644,
// both as hex and a line feed) and returns the public key. Neither file is
// touched when either exists and `force` is off.
std::string GenerateKeys(const KeygenOptions& options);

struct SignOptions {
    std::filesystem::path key;  // the private key file
    std::filesystem::path in;   // the library
    std::filesystem::path out;  // the image; replaced in one rename
    bool resign = false;        // an image as input: its trailer is replaced
};

struct SignResult {
    std::size_t libraryBytes = 0;
    std::size_t imageBytes = 0;
    std::string publicKey;  // hex, of the key that signed
    bool wasSigned = false;  // the input was an image, re-signed
    // Set when the key file is readable by group or others.
    std::optional<std::string> warning;
};

SignResult SignLibrary(const SignOptions& options);

// Throws KeyError (Failure) when the image cannot be read.
hotstart::hotcode::VerifyResult VerifyFile(const std::filesystem::path& image, const std::string& publicKeyHex);

// The key text of a key file (hex, surrounding blanks and line ends removed).
// Throws KeyError (Failure) when it cannot be read.
std::string ReadKeyFile(const std::filesystem::path& file);

// Whether the bytes are a key file as keygen writes it: 64 hex digits, with
// blanks and line ends around them. A public key file has the same form (an
// Ed25519 seed and a public key are both 32 bytes), so it matches too.
bool IsKeyFileText(std::string_view bytes);

// The folder, `path`'s own or one above it, that marks a place a secret must
// not lie in (it holds app.json or res_version.bytes); checked for the path
// as given and for the file its links lead to.
std::optional<std::filesystem::path> ShippedFolderHolding(const std::filesystem::path& path);

}  // namespace hotstart::tool
