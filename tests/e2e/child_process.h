#pragma once
// A program run as a child process, its standard output and error going to
// files (the same file for both when the paths are equal) and its standard
// input reading nothing.
//
//   ChildProcess child({"/bin/echo", "hi"}, out, err);   // running
//   auto status = child.Wait(std::chrono::seconds(10));  // ended, or nullopt on time-out
//   child.Kill(SIGKILL);                                  // ends it; Wait reaps it
//
// States: running -> ended (Wait saw it end; status() holds how). The
// destructor kills and reaps a child still running, so no test leaves one
// behind.
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

struct ExitStatus {
    int code = -1;   // the exit code, or -1 when a signal ended the process
    int signal = 0;  // the signal that ended it, or 0

    bool Exited(int expected) const { return signal == 0 && code == expected; }
};

std::string Describe(const ExitStatus& status);

class ChildProcess {
public:
    // Throws std::runtime_error when the program cannot be started.
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& stdoutFile,
                 const std::filesystem::path& stderrFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    // Waits until the child ends or the time passes.
    std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout);
    void Kill(int signal = SIGKILL);
    const std::optional<ExitStatus>& status() const { return status_; }

private:
    bool Reap(bool block);

    pid_t pid_ = -1;
    std::optional<ExitStatus> status_;
};

// Runs a program to its end (a tool, not the player), bounded by the timeout;
// its standard output and error come back in one text.
struct ToolResult {
    ExitStatus status;
    std::string output;
};
ToolResult RunTool(const std::vector<std::string>& argv, const std::filesystem::path& scratchFolder,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));
