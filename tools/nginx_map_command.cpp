// `hotstart nginx-map --rules FILE (--answer FILE | --answer-json TEXT) [--out FILE]`:
// the version-check rules as an nginx map (tools/nginx_map.h); exit codes
// those of ServeFailure.

#include <fstream>
#include <memory>
#include <system_error>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/cli.h"
#include "tools/command_support.h"
#include "tools/nginx_map.h"
#include "tools/serve.h"
#include "tools/tool_files.h"

namespace hotstart::tool {

namespace {

// Reads the rules and the default answer, renders them as an nginx map and prints it or writes it
// to a file. The parser fills one shared arguments object, which the command's callback hands to
// the run once the command line is read. An input that cannot be used and a failed write are both
// raised as ServeError, so one ReportFailure call covers the run.
struct NginxMapArguments {
    std::string rulesFile;
    std::string answerFile;
    std::string answerJson;
    std::string out;
};

// A rules or answer file is a few kilobytes; a larger one is no such file.
constexpr std::streamsize kLongestInput = 1 << 20;

// Reads at most one byte past the limit, enough to tell a full file from one too long: 1048576
// bytes pass, 1048577 are refused. `what` is how the messages name the file.
std::string ReadInput(const std::string& file, const char* what) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ServeError(ServeFailure::Usage, fmt::format("cannot read the {} {}", what, file));
    std::string text(static_cast<std::size_t>(kLongestInput) + 1, '\0');
    in.read(text.data(), kLongestInput + 1);
    // A shorter file ends the read early; gcount still holds the number of bytes that arrived.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > static_cast<std::size_t>(kLongestInput)) {
        throw ServeError(ServeFailure::Usage, fmt::format("the {} {} is over 1 MiB", what, file));
    }
    return text;
}

void RunNginxMap(const NginxMapArguments& arguments, const CLI::App& command, Console& console) {
    // What counts is that the option was given, not that its text is non-empty, so an empty
    // --answer-json still goes to CheckAnswer.
    const std::string answer = command.count("--answer-json") > 0
                                   ? CheckAnswer(arguments.answerJson, "--answer-json")
                                   : CheckAnswer(ReadInput(arguments.answerFile, "answer file"), "the answer file");
    // The map is complete before the output is touched, so bad rules leave an earlier file as it
    // was.
    const std::string map =
        RenderNginxMap(AnswerRules::Parse(ReadInput(arguments.rulesFile, "rules file")), answer);
    if (arguments.out.empty()) {
        console.out << map;
        return;
    }
    try {
        WriteFileAtomically(arguments.out, map);
    } catch (const std::system_error& error) {
        throw ServeError(ServeFailure::Failure, error.what());
    }
    fmt::print(console.out, "wrote the nginx map to {}\n", arguments.out);
}

}  // namespace

void AddNginxMapCommand(CLI::App& app, Console& console) {
    // The options write into this object after the function has returned; the callback's copy of
    // the pointer keeps it alive until then.
    auto arguments = std::make_shared<NginxMapArguments>();
    CLI::App* command = app.add_subcommand(
        "nginx-map", "Render the version-check rules of `hotstart serve --rules` as an nginx map for the edge");
    command->add_option("--rules", arguments->rulesFile, "Rules file (JSON), as `hotstart serve --rules` reads it")
        ->required();
    CLI::Option* answer = command->add_option("--answer", arguments->answerFile,
                                              "File with the default JSON answer (its \"url\": the CDN base)");
    CLI::Option* answerJson =
        command->add_option("--answer-json", arguments->answerJson, "The default JSON answer, as text");
    answer->excludes(answerJson);
    command->add_option("--out", arguments->out, "Write the map to this file (default: print it)");
    command->callback([arguments, command, answer, answerJson, &console] {
        // Thrown outside ReportFailure, so CLI11 treats it as a command line error. `excludes`
        // refuses both options together, this refuses neither.
        if (answer->count() == 0 && answerJson->count() == 0) throw CLI::RequiredError("--answer or --answer-json");
        ReportFailure<ServeError>("nginx-map", console, [&] { RunNginxMap(*arguments, *command, console); });
    });
}

}  // namespace hotstart::tool
