// `hotstart serve --server DIR [--port N] [--answer FILE | --answer-json TEXT]
//  [--rules FILE] [--port-file FILE] [--workers N] [--read-timeout S]
//  [--keep-alive-timeout S]`: serves until SIGINT or SIGTERM, then exits 0.
// Exit codes are those of ServeFailure.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include "tools/cli.h"
#include "tools/command_support.h"
#include "tools/serve.h"
#include "tools/tool_files.h"

namespace hotstart::tool {

namespace {

struct ServeArguments {
    std::string root;
    int port = 0;
    std::string answerFile;
    std::string answerJson;
    std::string portFile;
    std::string rulesFile;
    ServeOptions limits;  // workers and time-outs only
};

std::string ReadTextFile(const std::string& file, const char* what) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw ServeError(ServeFailure::Usage, fmt::format("cannot read the {} {}", what, file));
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::string> Answer(const ServeArguments& arguments, const CLI::App& command) {
    if (command.count("--answer-json") > 0) return arguments.answerJson;
    if (command.count("--answer") == 0) return std::nullopt;
    return ReadTextFile(arguments.answerFile, "answer file");
}

// SIGINT and SIGTERM are blocked in this thread before the server's threads
// start, so those threads inherit the mask and the signal waits here.
class StopSignals {
public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, &previous_);
    }
    ~StopSignals() {
        // A signal sent while the server stopped is taken here rather than
        // delivered, with its default action, once the mask is restored.
        timespec none{0, 0};
        while (sigtimedwait(&set_, nullptr, &none) > 0) {
        }
        pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int Wait() const {
        int signal = 0;
        sigwait(&set_, &signal);
        return signal;
    }
    // Ends Wait from another thread.
    void Wake(pthread_t waiter) const { pthread_kill(waiter, SIGTERM); }

private:
    sigset_t set_;
    sigset_t previous_;
};

void RunServe(const ServeArguments& arguments, const CLI::App& command, Console& console) {
    ServeOptions options;
    options.root = arguments.root;
    options.port = arguments.port;
    options.answer = Answer(arguments, command);
    if (!arguments.rulesFile.empty()) options.rules = ReadTextFile(arguments.rulesFile, "rules file");
    options.log = [&console](const std::string& line) { console.err << line << std::endl; };
    options.workers = arguments.limits.workers;
    options.readTimeoutSeconds = arguments.limits.readTimeoutSeconds;
    options.keepAliveSeconds = arguments.limits.keepAliveSeconds;

    StopSignals signals;
    DevServer server(std::move(options));
    if (!arguments.portFile.empty()) {
        try {
            WriteFileAtomically(arguments.portFile, fmt::format("{}\n", server.port()));
        } catch (const std::system_error& error) {
            throw ServeError(ServeFailure::Failure, error.what());
        }
    }

    // Whoever comes first, the server failing or the signal, stops the other.
    std::atomic<bool> ending{false};
    bool listened = true;
    pthread_t waiter = pthread_self();
    std::thread thread([&] {
        listened = server.Run();
        if (!ending.exchange(true)) signals.Wake(waiter);
    });
    fmt::print(console.out, "serving {} at {}\n", arguments.root, server.url());
    console.out.flush();

    int signal = signals.Wait();
    ending = true;
    server.Stop();
    thread.join();
    if (!listened) throw ServeError(ServeFailure::Failure, "the server stopped listening");
    fmt::print(console.out, "stopped ({})\n", signal == SIGINT ? "SIGINT" : "SIGTERM");
}

}  // namespace

void AddServeCommand(CLI::App& app, Console& console) {
    auto arguments = std::make_shared<ServeArguments>();
    CLI::App* command = app.add_subcommand(
        "serve", "Serve a server folder on 127.0.0.1 for development: static files and POST /check_version");
    const Renamed root = RenamedOption(command, console, "--server", "--root", arguments->root,
                                       "Server folder to serve (what `hotstart publish` wrote; required)");
    command->add_option("--port", arguments->port, "Port; 0 picks a free one")->check(CLI::Range(0, 65535));
    CLI::Option* answer =
        command->add_option("--answer", arguments->answerFile, "File with the JSON answer to POST /check_version");
    CLI::Option* answerJson = command->add_option("--answer-json", arguments->answerJson,
                                                  "The JSON answer to POST /check_version, as text");
    answer->excludes(answerJson);
    command->add_option("--rules", arguments->rulesFile,
                        "Rules file (JSON): the answer to POST /check_version by chid, pfid and resversion");
    command->add_option("--port-file", arguments->portFile, "Write the port to this file once the server listens");
    command->add_option("--workers", arguments->limits.workers, "Connections served at once (512; 64 in a 32-bit build)")
        ->check(CLI::Range(1, 4096));
    command->add_option("--read-timeout", arguments->limits.readTimeoutSeconds,
                        "Seconds a connection may wait for the client's next byte (5)")
        ->check(CLI::PositiveNumber);
    command->add_option("--keep-alive-timeout", arguments->limits.keepAliveSeconds,
                        "Seconds an idle kept connection stays open (5)")
        ->check(CLI::PositiveNumber);
    command->callback([arguments, command, root, &console] {
        root.Require();
        ReportFailure<ServeError>("serve", console, [&] { RunServe(*arguments, *command, console); });
    });
}

}  // namespace hotstart::tool
