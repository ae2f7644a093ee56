#pragma once
// Runs a program to its end (or a time limit) and keeps what it printed.
//
//   auto run = RunProcess({player, "--app", app, "--data", data}, 20.0);
//   EXPECT_EQ(run.exitCode, 0);
//   EXPECT_NE(run.out.find("ui: window UIUpdate shown"), std::string::npos);
#include <string>
#include <vector>

struct ProcessResult {
    int exitCode = -1;       // -1 when killed or not started
    bool timedOut = false;
    std::string out;         // stdout
    std::string err;         // stderr
};

ProcessResult RunProcess(const std::vector<std::string>& argv, double timeoutSeconds);
