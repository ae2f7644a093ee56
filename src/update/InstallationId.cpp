// The installation's id: the version check sends it (setting
// sendInstallationId) so that a server can send a stable share of the
// installations to a staged version.
#include <random>

#include "hotstart/engine/preferences.h"
#include "update/update_internal.h"

namespace hotstart::update_internal {

namespace {
constexpr const char* kInstallationId = "hotstart.installationId";

bool IsId(const std::string& text) {
    if (text.size() != 32) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}
}  // namespace

std::string InstallationId() {
    std::string id = engine::Preferences::GetString(kInstallationId);
    if (IsId(id)) return id;
    static constexpr char kHex[] = "0123456789abcdef";
    std::random_device random;
    id.clear();
    for (int i = 0; i < 32; ++i) id += kHex[random() & 0x0F];
    engine::Preferences::SetString(kInstallationId, id);
    return id;
}

}  // namespace hotstart::update_internal
