/*
 * Tests two kinds of singleton: plain objects built on first read, also under a race or a throwing
 * constructor, and components that live on scene objects. The scene tests share a fixture with a
 * new Engine each and check that one instance is reused, that a duplicate removes its own object,
 * and that a destroyed one is replaced.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "hotstart/engine/engine.h"
#include "hotstart/engine/singleton.h"

using namespace hotstart;

using namespace engine;

namespace {

std::atomic<int> constructed{0};

struct Slow : Singleton<Slow> {
    Slow() {
        ++constructed;
        // Keeps the constructor running long enough for the other threads to arrive while the
        // object is half built.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
};
struct Other : Singleton<Other> {};

int throwsLeft = 1;
struct Fragile : Singleton<Fragile> {
    Fragile() {
        // With a start value of 1 the first construction throws and leaves 0; the next one finds 0
        // and succeeds.
        if (throwsLeft-- > 0) throw std::runtime_error("first construction fails");
    }
};

struct Service : SceneSingleton<Service> {};
struct Launcher : SceneSingleton<Launcher> {
    int awakeBodies = 0;
    void Awake() override {
        // False means another instance already holds the place, so the rest of Awake must not run
        // for this one.
        if (!AwakeSingleton()) return;
        ++awakeBodies;
    }
};
struct Unrelated : Component {};

}  // namespace

TEST(Singleton, RacingFirstReadsGetOneObjectConstructedOnce) {
    constexpr int threads = 8;
    std::barrier start(threads);
    std::vector<Slow*> seen(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) {
        pool.emplace_back([&, i] {
            // Releases the eight threads together, so that their first reads overlap.
            start.arrive_and_wait();
            // Each thread writes only its own element, so the vector needs no lock; join makes the
            // writes visible to the checks.
            seen[i] = Slow::Instance();
        });
    }
    for (auto& t : pool) t.join();
    EXPECT_EQ(constructed.load(), 1);
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);
    EXPECT_NE(static_cast<void*>(Other::Instance()), static_cast<void*>(Slow::Instance()));
}

TEST(Singleton, FailingConstructorReachesTheCallerAndALaterReadTriesAgain) {
    EXPECT_THROW(Fragile::Instance(), std::runtime_error);
    Fragile* second = nullptr;
    EXPECT_NO_THROW(second = Fragile::Instance());
    EXPECT_NE(second, nullptr);
    // After the successful retry the object is kept, and a further read does not construct again.
    EXPECT_EQ(Fragile::Instance(), second);
}

struct SceneSingletonTest : ::testing::Test {
    Engine engine;
};

TEST_F(SceneSingletonTest, InstanceCreatesOneNamedPersistentHiddenObject) {
    Service* s = Service::Instance();
    ASSERT_NE(s, nullptr);
    SceneObject* go = s->sceneObject();
    EXPECT_EQ(go->name(), "Service");
    EXPECT_EQ(int(go->hideFlags()), 52);
    EXPECT_TRUE(go->persistent());
    EXPECT_EQ(go->componentCount(), 1u);
    EXPECT_EQ(Service::Instance(), s);
    EXPECT_EQ(engine.objects().size(), 1u);

    engine.RegisterScene("next", [] {});
    engine.LoadScene("next");
    // No DontDestroyOnLoad call was made here: Instance itself marks the object it creates as
    // persistent.
    EXPECT_TRUE(s->IsAlive());
}

TEST_F(SceneSingletonTest, AnUnregisteredActiveComponentIsReused) {
    // Attached while disabled registration (as a scene would hold it).
    auto* go = SceneObject::Create("holder");
    auto* existing = go->AddComponent<Service>();
    EXPECT_EQ(Service::Instance(), existing);
    EXPECT_EQ(engine.objects().size(), 1u) << "nothing created";
}

TEST_F(SceneSingletonTest, DuplicateDestroysItsWholeObject) {
    auto* first = SceneObject::Create("first")->AddComponent<Launcher>();
    auto* dupObject = SceneObject::Create("second");
    // An innocent neighbour on the duplicate's object. Its ref going null shows that the whole
    // object was destroyed, not just the second Launcher.
    ObjRef<Unrelated> unrelated(dupObject->AddComponent<Unrelated>());
    auto* dup = dupObject->AddComponent<Launcher>();
    EXPECT_EQ(dup->awakeBodies, 0) << "the duplicate stops after the base step";
    EXPECT_EQ(first->awakeBodies, 1);
    // The removal of the duplicate is checked only after a frame has passed.
    engine.Tick(0.1f);
    EXPECT_FALSE(unrelated);
    EXPECT_EQ(Launcher::Instance(), first);
}

TEST_F(SceneSingletonTest, ReloadingTheFirstSceneKeepsTheFirstLauncher) {
    engine.RegisterScene("first", [] { SceneObject::Create("GameLanch")->AddComponent<Launcher>(); });
    engine.LoadScene("first");
    Launcher* original = Launcher::Instance();
    // The builder runs again and makes a second Launcher beside the persistent first one. The Tick
    // that follows clears it away, leaving one.
    engine.LoadScene("first");
    engine.Tick(0.1f);
    EXPECT_EQ(Launcher::Instance(), original);
    int launchers = 0;
    for (auto* o : engine.objects()) launchers += o->GetComponent<Launcher>() != nullptr;
    EXPECT_EQ(launchers, 1);
}

TEST_F(SceneSingletonTest, DestroyedInstanceIsRecreatedOnANewObject) {
    Service* first = Service::Instance();
    SceneObject* firstObject = first->sceneObject();
    Object::Destroy(firstObject);
    engine.Tick(0.1f);
    // The old pointer may no longer be used here; the new instance is looked up through Instance
    // and gets an object with the usual name.
    Service* second = Service::Instance();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(second->IsAlive());
    EXPECT_NE(second->sceneObject()->GetInstanceID(), 0u);
    EXPECT_EQ(second->sceneObject()->name(), "Service");
    EXPECT_EQ(engine.objects().size(), 1u);
}
