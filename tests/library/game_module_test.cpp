// libhotstart as a game and its host use it: this test program and the game
// libraries it loads link the shared library only, and the game's code must
// see the library's singletons and static members, not copies of its own,
// whether the game is built with default or with hidden visibility.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "hotstart/engine/engine.h"
#include "hotstart/services/CoroutineMgr.h"

using namespace hotstart;

using namespace engine;

namespace {

Routine Forever() {
    for (;;) co_yield nullptr;
}

template <class F>
F* Find(void* library, const char* name) {
    return reinterpret_cast<F*>(dlsym(library, name));
}

class GameModule : public ::testing::TestWithParam<const char*> {};

TEST_P(GameModule, SeesTheLibrarysSingletonAndStaticMembers) {
    Engine engine;
    // The library makes the manager and fills its routine table before the
    // game is loaded; loading the game must not initialise them again.
    CoroutineMgr::StartCoroutine(Forever(), "started before the game");
    auto* manager = engine.FindObjectOfType<CoroutineMgr>();
    ASSERT_NE(manager, nullptr);
    const std::size_t objects = engine.objects().size();

    void* game = dlopen(GetParam(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(game, nullptr) << dlerror();
    EXPECT_TRUE(CoroutineMgr::HasCoroutine("started before the game")) << "the table survives the game's loading";

    auto* sees = Find<bool()>(game, "game_sees_coroutine_manager");
    auto* managerOfGame = Find<CoroutineMgr*()>(game, "game_coroutine_manager");
    auto* countOfGame = Find<std::size_t()>(game, "game_coroutine_count");
    ASSERT_TRUE(sees && managerOfGame && countOfGame);
    EXPECT_TRUE(sees()) << "SceneSingleton<CoroutineMgr>::instance_ is the library's";
    EXPECT_EQ(managerOfGame(), manager);
    EXPECT_EQ(engine.objects().size(), objects) << "the game made no manager of its own";

    const std::size_t before = countOfGame();
    EXPECT_GE(before, 1u);
    CoroutineMgr::StartCoroutine(Forever(), "started after the game");
    EXPECT_EQ(countOfGame(), before + 1) << "CoroutineMgr's routine table is the library's";
    CoroutineMgr::StopAllCoroutines();
    EXPECT_EQ(countOfGame(), 0u);

    auto* channelReports = Find<bool()>(game, "game_channel_reports_to_its_manager");
    auto* requesterReturns = Find<bool()>(game, "game_requester_returns_to_its_pool");
    ASSERT_TRUE(channelReports && requesterReturns);
    EXPECT_TRUE(channelReports()) << "Singleton<ChannelManager>::instance_ is the library's";
    EXPECT_TRUE(requesterReturns()) << "PooledHandle<ResourceWebRequester>'s pool is the library's";
    dlclose(game);
}

INSTANTIATE_TEST_SUITE_P(Visibility, GameModule, ::testing::Values(HOTSTART_LIBRARY_GAME, HOTSTART_LIBRARY_GAME_HIDDEN),
                         [](const auto& info) { return info.index == 0 ? "Default" : "Hidden"; });

}  // namespace
