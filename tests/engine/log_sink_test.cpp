// The log's sinks: the level filter, and the player's log file (time stamps,
// never written through a link, rotated at its size limit).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "hotstart/engine/log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace hotstart;
using engine::Debug;
using engine::FileLogSink;
using engine::LogType;

namespace fs = std::filesystem;

namespace {

// An ifstream follows links, so the planted-file test checks separately that the path itself is no
// link. A file that can't be opened reads as an empty string.
std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The newline that ends the text adds no empty line: "a\nb\n" gives two lines and an empty text
// none, so the size of the result is the number of log lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Applies no level check of its own, so a message absent from the list was held back before Write
// was called. The text is copied, since a string_view owns nothing.
class Collect : public engine::LogSink {
public:
    void Write(LogType, std::string_view message, std::string_view) override { messages.emplace_back(message); }
    std::vector<std::string> messages;
};

// Writes straight to the sink, as the log does once it is added.
void Write(FileLogSink& sink, LogType type, const std::string& message) { sink.Write(type, message, ""); }

TEST(LogSinks, TakeOnlyTheLevelsAskedFor) {
    LogCapture capture;
    auto filtered = std::make_shared<Collect>();
    filtered->SetMinimumLevel(LogType::Warning);
    Debug::AddSink(filtered);
    Debug::Log("info line");
    Debug::LogWarning("warning line");
    Debug::LogError("error line");
    Debug::Write(LogType::Assert, "assert line");
    // Taken out by the same pointer that was added, and before the checks, so later tests don't
    // log into it.
    Debug::RemoveSink(filtered);
    EXPECT_EQ(filtered->messages, (std::vector<std::string>{"warning line", "error line", "assert line"}));
    // The other sinks still see every line.
    EXPECT_EQ(capture.Messages(), (std::vector<std::string>{"info line", "warning line", "error line", "assert line"}));

    // Assert ranks between Warning and Error: it passed above with the minimum at Warning and is
    // refused with the minimum at Error.
    filtered->SetMinimumLevel(LogType::Error);
    EXPECT_FALSE(filtered->Takes(LogType::Assert));
    EXPECT_TRUE(filtered->Takes(LogType::Exception));
}

TEST(LogSinks, ParseLogTypeKnowsTheTypeNames) {
    LogType type{};
    for (LogType expected : {LogType::Log, LogType::Warning, LogType::Assert, LogType::Error, LogType::Exception}) {
        // Stops at a failed parse, as type could still hold the value of the round before.
        ASSERT_TRUE(engine::ParseLogType(engine::LogTypeName(expected), type));
        EXPECT_EQ(type, expected);
    }
    EXPECT_FALSE(engine::ParseLogType("debug", type));
    EXPECT_FALSE(engine::ParseLogType("", type));
}

TEST(FileLogSinkTest, EachLineHasAUtcTimeStamp) {
    TempDir dir;
    const fs::path path = dir.path() / "player.log";
    {
        // The sink lives in a block of its own, so it is destroyed before the file is read and the
        // result doesn't hang on when it flushes.
        FileLogSink sink(path.string());
        ASSERT_TRUE(sink.IsOpen());
        Write(sink, LogType::Log, "hello");
        Write(sink, LogType::Error, "broken");
    }
    const auto lines = Lines(Read(path));
    ASSERT_GE(lines.size(), 2u);
    // LogType::Log appears as "info". regex_match must cover the whole line, so anything extra
    // before the stamp or after the message fails.
    const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z \[(info|error)\] (hello|broken)$)");
    EXPECT_TRUE(std::regex_match(lines[0], stamp)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], stamp)) << lines[1];
    // Appended, not replaced, by the next run.
    { FileLogSink again(path.string()); Write(again, LogType::Log, "second run"); }
    // Two lines from the first sink and one from the second; opening an existing log adds none of
    // its own.
    EXPECT_EQ(Lines(Read(path)).size(), 3u);
}

// One thing to put at the log's path before the sink opens it, with the start of the warning
// expected in return; the path itself follows that text.
struct Planted {
    const char* what;
    void (*plant)(const fs::path& at, const fs::path& victim);
    const char* line;
};

TEST(FileLogSinkTest, NeverWritesThroughWhatIsPlantedAtItsPath) {
    const Planted cases[] = {
        {"symbolic link", [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim, at); },
         "a link where a file belongs is removed, not followed: "},
        {"dangling symbolic link",
         [](const fs::path& at, const fs::path& victim) { fs::create_symlink(victim.string() + ".new", at); },
         "a link where a file belongs is removed, not followed: "},
        {"hard link", [](const fs::path& at, const fs::path& victim) { fs::create_hard_link(victim, at); },
         "a file that is not the log's own is removed: "},
        {"FIFO", [](const fs::path& at, const fs::path&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); },
         "a file that is not the log's own is removed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const fs::path victim = dir.path() / "outside" / "authorized_keys";
        // The folder has to exist for the dangling link too: without it, nothing could be created
        // through that link and the check for the ".new" file would prove nothing.
        fs::create_directories(victim.parent_path());
        { std::ofstream(victim) << "ssh-ed25519 AAAA owner\n"; }
        const fs::path path = dir.path() / "player.log";
        c.plant(path, victim);

        // Set up before the sink, because the warning comes while the sink opens its file.
        LogCapture capture;
        {
            FileLogSink sink(path.string());
            ASSERT_TRUE(sink.IsOpen());
            Write(sink, LogType::Log, "ssh-ed25519 AAAA attacker");
        }
        EXPECT_EQ(Read(victim), "ssh-ed25519 AAAA owner\n");
        EXPECT_FALSE(fs::exists(victim.string() + ".new"));
        EXPECT_FALSE(fs::is_symlink(path));
        // is_regular_file looks through a link, so it counts only together with the is_symlink
        // check above it.
        EXPECT_TRUE(fs::is_regular_file(path));
        // A file still shared with the victim would have a count of 2.
        EXPECT_EQ(fs::hard_link_count(path), 1u);
        const auto lines = Lines(Read(path));
        // The warning comes first, then the line written by the test.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find(std::string(c.line) + path.string()), std::string::npos) << lines[0];
        EXPECT_EQ(capture.Count(LogType::Warning, c.line), 1);
    }
}

TEST(FileLogSinkTest, RotatesToOnePreviousFileAtItsSizeLimit) {
    TempDir dir;
    const fs::path path = dir.path() / "player.log";
    const std::string message(100, 'x');
    {
        // The messages alone come to 20490 bytes, five times the limit, so the log must rotate
        // more than once and drop its oldest lines.
        FileLogSink sink(path.string(), 4096);
        for (int i = 0; i < 200; ++i) Write(sink, LogType::Log, message + std::to_string(i));
    }
    ASSERT_TRUE(fs::exists(path.string() + ".1"));
    EXPECT_LE(fs::file_size(path), 4096u);
    EXPECT_LE(fs::file_size(path.string() + ".1"), 4096u);
    EXPECT_FALSE(fs::exists(path.string() + ".2"));
    // The newest line is in the current file, the lines before it in order
    // across the two.
    const auto current = Lines(Read(path));
    const auto previous = Lines(Read(path.string() + ".1"));
    ASSERT_FALSE(current.empty());
    EXPECT_TRUE(current.back().ends_with(message + "199")) << current.back();
    // If the current file holds 30 lines, they are 170 to 199 and the previous file must end with
    // 169. The run of x before the number keeps a shorter number from matching.
    EXPECT_TRUE(previous.back().ends_with(message + std::to_string(199 - current.size()))) << previous.back();

    // A folder where the previous file belongs: the cap holds all the same.
    fs::remove(path.string() + ".1");
    fs::create_directory(path.string() + ".1");
    {
        // Starts on the file left by the first round, so the bytes already in it count towards the
        // limit too.
        FileLogSink sink(path.string(), 4096);
        for (int i = 0; i < 200; ++i) Write(sink, LogType::Log, message + std::to_string(i));
    }
    EXPECT_LE(fs::file_size(path), 4096u);
    EXPECT_TRUE(Lines(Read(path)).back().ends_with(message + "199"));
}

}  // namespace
