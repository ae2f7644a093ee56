#pragma once
// The hot-update manager: versions, the version check, the plan, the
// download, and the hand-over to the game's code.
//
//   UpdateMgr::Instance()->loadLocalAndAppVersion();   // update switch on
//   UpdateMgr::Instance()->LoadAOTandStartGame();      // switch off, or current
//
// Created by its first Instance() on an object of its own.

#include "services/Singleton.h"

class UpdateMgr : public SceneSingleton<UpdateMgr> {
public:
    // On unless the launch setting "isOpenUpdate" says false.
    bool isOpenUpdate = true;

    void Awake() override;
    void loadLocalAndAppVersion();
    void LoadAOTandStartGame();
};
