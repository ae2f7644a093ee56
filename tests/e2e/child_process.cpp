/*
 * Starts a program with its output sent to files and collects its exit status, within a time limit
 * where one is given. Reap stores the status in status_, and from then on the pid is neither
 * waited for nor signalled, since the system may give that number to another process. Wait polls
 * Reap, and RunTool builds on both to run one tool and return its status and output.
 */
#include "e2e/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>



extern char** environ;

namespace {

// Frees the actions also when the constructor below throws.
struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

std::string Describe(const ExitStatus& status) {
    if (status.signal != 0) return "killed by signal " + std::to_string(status.signal);
    return "exit code " + std::to_string(status.code);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& stdoutFile,
                           const std::filesystem::path& stderrFile) {
    if (argv.empty()) throw std::runtime_error("ChildProcess: no program");
    FileActions files;
    posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Opening the same file twice would give two write positions, and the streams would overwrite
    // each other; the duplicate shares one.
    if (stderrFile == stdoutFile) {
        posix_spawn_file_actions_adddup2(&files.actions, STDOUT_FILENO, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, stderrFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    // The system finds the end of the argument list by this null.
    args.push_back(nullptr);
    // The error number is returned, not left in errno. The program is taken as a path; PATH is not
    // searched.
    int error = posix_spawn(&pid_, args[0], &files.actions, nullptr, args.data(), environ);
    if (error != 0) {
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(error));
    }
}

ChildProcess::~ChildProcess() {
    if (!status_) {
        // Without the kill, the blocking Reap would last as long as the child does.
        Kill(SIGKILL);
        Reap(true);
    }
}

bool ChildProcess::Reap(bool block) {
    if (status_) return true;
    int raw = 0;
    pid_t done;
    do {
        // With WNOHANG a child that is still running gives 0, which is not pid_, so Reap returns
        // false.
        done = waitpid(pid_, &raw, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done != pid_) return false;
    ExitStatus status;
    if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
    status_ = status;
    return true;
}

bool ChildProcess::running() { return !Reap(false); }

std::optional<ExitStatus> ChildProcess::Wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The child is checked before the clock, so even a zero timeout polls once.
    while (!Reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

void ChildProcess::Kill(int signal) {
    if (!status_) kill(pid_, signal);
}

ToolResult RunTool(const std::vector<std::string>& argv, const std::filesystem::path& scratchFolder,
                   std::chrono::milliseconds timeout) {
    const auto output = scratchFolder / "tool-output.txt";
    ToolResult result;
    {
        ChildProcess child(argv, output, output);
        auto status = child.Wait(timeout);
        if (!status) {
            child.Kill(SIGKILL);
            // Collects the killed child, so the result normally shows the signal.
            status = child.Wait(std::chrono::seconds(5));
            result.output = "(timed out) ";
        }
        result.status = status.value_or(ExitStatus{});
    }
    result.output += ReadWholeFile(output);
    return result;
}
