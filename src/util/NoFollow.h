#pragma once
// File operations beneath a root folder that never follow a symbolic link.
//
//   NoFollow::Folder folder = NoFollow::OpenFolder(root, "AssetBundles/ui", NoFollow::Create::Yes);
//   if (!folder) log(folder.error);
//   NoFollow::RemoveLink(folder, "main.assetbundle");        // a planted link goes, its target stays
//   int fd = openat(folder.fd(), "main.assetbundle", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
//
// The lexical check (PathGuard) keeps a relative path inside its root by its
// text; these keep it there on disk: each folder on the way is opened with
// O_NOFOLLOW from the one before, so a link planted anywhere below the root
// (a folder link, or a link named like a file) is never gone through. With
// Create::Yes a link found where a folder belongs is removed and replaced by
// a real folder, with one log line. The root itself is trusted.
//
// Planted files are the threat here: a process racing the calls while they
// run could still swap a folder between two of them.

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/UniqueFd.h"

namespace hotstart {

namespace NoFollow {

enum class Create { No, Yes };

// An open folder (O_PATH) for the *at calls, or the reason it could not be.
struct Folder {
    Folder() = default;
    explicit Folder(int fd) : handle(fd) {}

    int fd() const { return handle.get(); }
    explicit operator bool() const { return bool(handle); }

    UniqueFd handle;
    std::string error;     // set when the folder could not be opened
    bool missing = false;  // ... because a folder on the way does not exist
};

// The folder `relative` ("" for the root itself) beneath `root`, walked one
// component at a time; `relative` must already have passed PathGuard.
Folder OpenFolder(const std::string& root, std::string_view relative, Create create);

// Removes the entry `name` of the folder when it is a symbolic link (one log
// line naming it); true when it was one.
bool RemoveLink(const Folder& folder, const std::string& name, std::string_view shownAs = {});

// Makes every folder on the way to the file `relative` a real folder beneath
// the root, and removes a link at the file itself and at `relative` followed by
// each of `suffixes` (its temporary names). The reason when it cannot.
std::optional<std::string> PrepareFile(const std::string& root, std::string_view relative,
                                       std::initializer_list<std::string_view> suffixes = {});

// Deletes the file `relative` beneath the root without going through a link
// (a link at the name itself is removed, its target left alone). True when
// nothing is there afterwards; the reason otherwise.
std::optional<std::string> DeleteFile(const std::string& root, std::string_view relative);

// The whole file, read without following a link, or nullopt when it is not a
// regular file there or is larger than `maxBytes` (then `tooLarge` is set).
std::optional<std::string> ReadFile(const std::string& root, std::string_view relative, std::size_t maxBytes,
                                    bool* tooLarge = nullptr);

// Splits "a/b/c" into the folder "a/b" and the name "c".
std::pair<std::string_view, std::string_view> SplitParent(std::string_view relative);

}  // namespace NoFollow

}  // namespace hotstart
