/*
 * Wakes the update manager as a singleton and reads its update switch from the settings.
 */
#include "update/UpdateMgr.h"

#include "engine/log.h"
#include "launch/AOTConst.h"

void UpdateMgr::Awake() {
    if (!AwakeSingleton()) return;
    // Without the setting the default stays; only the exact texts false and 0 turn updating off.
    if (auto setting = AOTConst::Setting("isOpenUpdate")) isOpenUpdate = *setting != "false" && *setting != "0";
}

void UpdateMgr::loadLocalAndAppVersion() {
    engine::Debug::LogError("UpdateMgr: the version check is not built yet");
}

void UpdateMgr::LoadAOTandStartGame() {
    engine::Debug::LogError("UpdateMgr: loading the game's code is not built yet");
}
