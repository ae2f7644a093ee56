// File operations beneath a root folder that never follow a symbolic link.
#include "util/NoFollow.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "hotstart/diagnostics/D.h"
#include "util/StepTrace.h"

namespace hotstart {

namespace NoFollow {

namespace {
// Reads errno, so it must run before another call can change it.
std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

// Looks at the entry itself, not at its target. A failed lookup, such as a missing name, counts as
// no link.
bool IsLinkAt(int dirFd, const std::string& name) {
    struct stat info {};
    return fstatat(dirFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode);
}
}  // namespace

// A bare name gets an empty parent, which OpenFolder takes as the root itself. Both views point
// into the caller's text, which must outlive them.
std::pair<std::string_view, std::string_view> SplitParent(std::string_view relative) {
    auto slash = relative.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

Folder OpenFolder(const std::string& root, std::string_view relative, Create create) {
    Folder folder(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) {
        if (create == Create::Yes && errno == ENOENT && mkdir(root.c_str(), 0755) == 0) {
            folder = Folder(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        if (!folder) {
            folder.missing = errno == ENOENT;
            folder.error = Reason(root);
            return folder;
        }
    }
    std::string walked = root;
    // Each turn takes one name off the front and opens it relative to the folder before: "a/b"
    // opens "a" under the root, then "b" under "a". The path is not handed to openat whole,
    // because O_NOFOLLOW guards just the last component of a path.
    while (!relative.empty()) {
        auto slash = relative.find('/');
        std::string name(relative.substr(0, slash));
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
        walked += "/" + name;
        int next = openat(folder.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && create == Create::Yes) {
            // A plain file also gives ENOTDIR; it is no link, so it stays and the walk fails
            // below.
            if ((errno == ELOOP || errno == ENOTDIR) && IsLinkAt(folder.fd(), name)) {
                // O_PATH with O_NOFOLLOW opens a link itself; ENOTDIR says so too.
                D::LogError("a link where a folder belongs is removed, not followed: " + walked);
                if (unlinkat(folder.fd(), name.c_str(), 0) != 0) {
                    Folder failed;
                    failed.error = Reason(walked);
                    return failed;
                }
                // Lets the removed link count as a missing folder, so that the creation steps
                // below run.
                errno = ENOENT;
            }
            if (errno == ENOENT) StepTrace::Step(StepTrace::Kind::MakeFolder, walked);
            // EEXIST means the entry appeared in the meantime; the reopen, again with O_NOFOLLOW,
            // decides whether it is a real folder.
            if (errno == ENOENT && (mkdirat(folder.fd(), name.c_str(), 0755) == 0 || errno == EEXIST)) {
                next = openat(folder.fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            }
        }
        if (next < 0) {
            Folder failed;
            // This flag lets DeleteFile tell an absent folder from a real failure.
            failed.missing = errno == ENOENT;
            failed.error = errno == ELOOP || errno == ENOTDIR ? walked + ": a link or a file where a folder belongs"
                                                              : Reason(walked);
            return failed;
        }
        folder = Folder(next);
    }
    return folder;
}

bool RemoveLink(const Folder& folder, const std::string& name, std::string_view shownAs) {
    if (!IsLinkAt(folder.fd(), name)) return false;
    D::LogError("a link where a file belongs is removed, not followed: " +
                std::string(shownAs.empty() ? std::string_view(name) : shownAs));
    unlinkat(folder.fd(), name.c_str(), 0);
    return true;
}

std::optional<std::string> PrepareFile(const std::string& root, std::string_view relative,
                                       std::initializer_list<std::string_view> suffixes) {
    auto [parent, name] = SplitParent(relative);
    Folder folder = OpenFolder(root, parent, Create::Yes);
    if (!folder) return folder.error;
    RemoveLink(folder, std::string(name), relative);
    // With "ui/a" and the suffix ".tmp" this checks "a.tmp" in the folder "ui". Such links are
    // logged by their bare name, as no shownAs is passed.
    for (auto suffix : suffixes) RemoveLink(folder, std::string(name) + std::string(suffix));
    return std::nullopt;
}

std::optional<std::string> DeleteFile(const std::string& root, std::string_view relative) {
    auto [parent, name] = SplitParent(relative);
    Folder folder = OpenFolder(root, parent, Create::No);
    if (!folder) {
        // No folder there: nothing to delete. A link in its place is not ours
        // to go through, and what it points at is left alone.
        if (folder.missing) return std::nullopt;
        return folder.error;
    }
    const std::string entry(name);
    StepTrace::Step(StepTrace::Kind::Unlink, root + "/" + std::string(relative));
    // unlinkat acts on the entry, not on a link's target, and with flags 0 it refuses a folder.
    // ENOENT counts as success, since the file is gone either way.
    if (unlinkat(folder.fd(), entry.c_str(), 0) != 0 && errno != ENOENT) {
        return Reason(std::string(relative));
    }
    return std::nullopt;
}

// A missing folder, a link at the name and a read error all give nullopt; just the size limit is
// told apart, through tooLarge.
std::optional<std::string> ReadFile(const std::string& root, std::string_view relative, std::size_t maxBytes,
                                    bool* tooLarge) {
    if (tooLarge) *tooLarge = false;
    auto [parent, name] = SplitParent(relative);
    Folder folder = OpenFolder(root, parent, Create::No);
    if (!folder) return std::nullopt;
    const std::string entry(name);
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test below
    // then turns it away.
    UniqueFd file(openat(folder.fd(), entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) return std::nullopt;
    const int fd = file.get();
    std::optional<std::string> text;
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
        if (std::size_t(info.st_size) > maxBytes) {
            if (tooLarge) *tooLarge = true;
        } else {
            // An empty file thus yields an empty string, not nullopt.
            text.emplace();
            char buffer[16384];
            for (;;) {
                ssize_t n = read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR) continue;
                if (n == 0) break;
                // The limit is inclusive: with maxBytes 10, ten bytes pass and an eleventh drops
                // the whole text. The test for n < 0 comes first, as -1 cast to size_t would be
                // huge.
                if (n < 0 || text->size() + std::size_t(n) > maxBytes) {
                    // A read error, or the file grew past the limit meanwhile.
                    if (n > 0 && tooLarge) *tooLarge = true;
                    text.reset();
                    break;
                }
                text->append(buffer, std::size_t(n));
            }
        }
    }
    return text;
}

}  // namespace NoFollow

}  // namespace hotstart
