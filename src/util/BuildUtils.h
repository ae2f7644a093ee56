#pragma once
// Version texts and the names of the build's version and notice files.
//
//   if (BuildUtils::CheckIsNewVersion(installed, offered)) ShowUpdateNotice();
//
// CheckIsNewVersion compares the first three "."-separated pieces of each
// text as decimal numbers, most significant first; pieces after the third
// are ignored. Fewer than three pieces: false, no line. A piece that is not
// a decimal 32-bit number: false and one error line in the engine log,
// "parse version error. clientversion: ... serverversion: ..." with the
// reason and its stack trace. It never throws.

#include <string_view>

namespace hotstart {

class BuildUtils {
public:
    static constexpr const char* PackageNameFileName = "package_name.bytes";
    static constexpr const char* AppVersionFileName = "app_version.bytes";
    static constexpr const char* ResVersionFileName = "res_version.bytes";
    static constexpr const char* NoticeVersionFileName = "notice_version.bytes";
    static constexpr const char* AssetBundlesSizeFileName = "assetbundls_size.bytes";
    static constexpr const char* UpdateNoticeFileName = "update_notice.bytes";

    // Whether `targetVersion` (a.b.c) is newer than `sourceVersion`.
    static bool CheckIsNewVersion(std::string_view sourceVersion, std::string_view targetVersion);
};

}  // namespace hotstart
