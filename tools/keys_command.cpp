// `hotstart keygen --out-private FILE --out-public FILE [--force]`,
// `hotstart sign --key FILE --in LIB --out IMAGE [--resign]` and
// `hotstart verify (--public-key HEX | --public-key-file FILE) --in IMAGE`;
// exit codes are those of KeyFailure, and verify exits 1 for an image that
// does not check out.

#include <memory>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/cli.h"
#include "tools/command_support.h"
#include "tools/keys.h"

namespace hotstart::tool {

namespace {

// CLI11 writes the parsed values into these fields after AddKeygen has returned. The callback's
// shared_ptr keeps them alive until then; the two structs below work the same way.
struct KeygenArguments {
    std::string privateKey;
    std::string publicKey;
    bool force = false;
};

struct SignArguments {
    std::string key;
    std::string in;
    std::string out;
    bool resign = false;
};

// Which of the two key sources was given is told by the option counts, not by these strings.
struct VerifyArguments {
    std::string publicKey;
    std::string publicKeyFile;
    std::string in;
};

void AddKeygen(CLI::App& app, Console& console) {
    auto arguments = std::make_shared<KeygenArguments>();
    CLI::App* command = app.add_subcommand("keygen", "Make an Ed25519 key pair for signing code images");
    command->add_option("--out-private", arguments->privateKey, "Private key file to create (mode 0600); keep it secret")
        ->required();
    command->add_option("--out-public", arguments->publicKey, "Public key file to create (hex)")->required();
    command->add_flag("--force", arguments->force, "Replace existing key files");
    // The console is captured by reference, so it must outlive the parsing that runs this
    // callback.
    command->callback([arguments, &console] {
        ReportFailure<KeyError>("keygen", console, [&] {
            // The braces fill KeygenOptions by position. Both paths have the same type, so a swap
            // would compile and write the private key to the public file with mode 0644.
            std::string publicKey = GenerateKeys({arguments->privateKey, arguments->publicKey, arguments->force});
            // The note goes to the error stream, so standard output carries the public key alone
            // and a script can capture it.
            fmt::print(console.err, "wrote the private key to {} (mode 0600) and the public key to {}\n",
                       arguments->privateKey, arguments->publicKey);
            fmt::print(console.out, "{}\n", publicKey);
        });
    });
}

void AddSign(CLI::App& app, Console& console) {
    auto arguments = std::make_shared<SignArguments>();
    CLI::App* command = app.add_subcommand("sign", "Sign a game library into a code image");
    command->add_option("--key", arguments->key, "Private key file (from keygen); never inside an app folder")->required();
    command->add_option("--in", arguments->in, "The game's shared library")->required();
    command->add_option("--out", arguments->out, "The code image to write")->required();
    command->add_flag("--resign", arguments->resign, "Accept a signed image as input and replace its signature");
    command->callback([arguments, &console] {
        ReportFailure<KeyError>("sign", console, [&] {
            // Filled by position as well: key, library, image, resign. A reordering of SignOptions
            // has to be followed here.
            SignResult result = SignLibrary({arguments->key, arguments->in, arguments->out, arguments->resign});
            // The image is already written at this point; the warning leaves the exit code as it
            // is.
            if (result.warning) fmt::print(console.err, "hotstart sign: warning: {}\n", *result.warning);
            fmt::print(console.out, "{} {} ({} bytes) -> {} ({} bytes), public key {}\n",
                       result.wasSigned ? "re-signed" : "signed", arguments->in, result.libraryBytes, arguments->out,
                       result.imageBytes, result.publicKey);
        });
    });
}

void AddVerify(CLI::App& app, Console& console) {
    auto arguments = std::make_shared<VerifyArguments>();
    CLI::App* command = app.add_subcommand("verify", "Check a code image's signature against a public key");
    CLI::Option* key = command->add_option("--public-key", arguments->publicKey, "Public key, 64 hex digits");
    CLI::Option* keyFile = command->add_option("--public-key-file", arguments->publicKeyFile, "File with the public key");
    // Makes CLI11 reject a command line with both options. Giving neither is not covered by this,
    // hence the count in the callback.
    key->excludes(keyFile);
    command->add_option("--in", arguments->in, "The code image")->required();
    command->callback([arguments, key, keyFile, &console] {
        if (key->count() + keyFile->count() == 0) {
            console.err << "hotstart verify: error: give --public-key or --public-key-file\n";
            // Thrown outside ReportFailure, since this is a command line error with its own exit
            // code and the message is already printed.
            throw CLI::RuntimeError(kUsageExit);
        }
        ReportFailure<KeyError>("verify", console, [&] {
            // A key from the command line is used as typed, while one from a file has its
            // surrounding blanks removed by ReadKeyFile.
            std::string publicKey = key->count() > 0 ? arguments->publicKey : ReadKeyFile(arguments->publicKeyFile);
            hotcode::VerifyResult result = VerifyFile(arguments->in, publicKey);
            // Only OK returns normally. Each other result becomes a KeyError with code 1, so a
            // script can rely on the exit code.
            switch (result) {
                case hotcode::VerifyResult::OK:
                    fmt::print(console.out, "OK: {} is signed by {}\n", arguments->in, publicKey);
                    return;
                // Kept apart from the default because the key is at fault here, so the message
                // does not blame the image.
                case hotcode::VerifyResult::BadKey:
                    throw KeyError(KeyFailure::Failure, "the public key is not 64 hex digits of an Ed25519 key");
                default:
                    throw KeyError(KeyFailure::Failure,
                                   fmt::format("{}: {}", arguments->in, hotcode::VerifyResultName(result)));
            }
        });
    });
}

}  // namespace

void AddKeyCommands(CLI::App& app, Console& console) {
    AddKeygen(app, console);
    AddSign(app, console);
    AddVerify(app, console);
}

}  // namespace hotstart::tool
