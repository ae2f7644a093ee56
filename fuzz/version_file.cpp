// The version file's parser (res_version.bytes, "N", "N|F" or "N|F|URL") on
// arbitrary text. A version that parses comes back unchanged from the text
// a publish would write for it, and the address never holds a '|'.
#include <cstddef>
#include <cstdint>
#include <string>

#include "hotstart/engine/log.h"
#include "update/UpdateMgr.h"

using namespace hotstart;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    engine::Debug::ClearSinks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    int force = 0;
    std::string url;
    int version = UpdateMgr::ParseVersion(text, force, url);
    if (url.find('|') != std::string::npos) __builtin_trap();

    std::string written = std::to_string(version);
    // -999 stands for "no force version", but "7|-999|URL" gives it with an address.
    if (force != -999 || !url.empty()) written += "|" + std::to_string(force) + (url.empty() ? "" : "|" + url);
    int againForce = 0;
    std::string againUrl;
    int again = UpdateMgr::ParseVersion(written, againForce, againUrl);
    if (again != version || againForce != force || againUrl != url) __builtin_trap();
    return 0;
}
