// The version-check answer's reader on arbitrary text. Every input either
// is refused (not a JSON object) or gives a record that, written back as
// JSON, reads as the same record.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "hotstart/engine/log.h"
#include "update/UpdateMgr.h"
#include "update/update_internal.h"

using namespace hotstart;

namespace {

bool Same(const ServerJson& a, const ServerJson& b) {
    return a.url == b.url && a.urls == b.urls && a.ip == b.ip && a.port == b.port && a.update == b.update &&
           a.state == b.state;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    engine::Debug::ClearSinks();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    auto record = update_internal::ReadServerJson(text);
    if (!record) return 0;
    // Text that is not UTF-8 cannot be written back as JSON; the reader
    // refuses such text, so a record always has valid strings.
    nlohmann::json written = {{"url", record->url},       {"urls", record->urls},   {"ip", record->ip},
                              {"port", record->port},     {"update", record->update}, {"state", record->state}};
    auto again = update_internal::ReadServerJson(written.dump());
    if (!again || !Same(*again, *record)) __builtin_trap();
    return 0;
}
