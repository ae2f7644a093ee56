#pragma once
// A fixture for UI tests: an engine with a manual clock, the `lines` renderer
// writing into `lines`, and the toolkit's global state reset afterwards.
//
//   TEST_F(UiTest, Shows) {
//       AddPackage(R"({"name": "P", "components": [...]})");
//       ... show a window ...
//       Frames(1);
//       EXPECT_THAT(lines, Contains("ui: window P shown"));
//   }

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "hotstart/engine/application.h"
#include "hotstart/engine/engine.h"
#include "support/log_capture.h"
#include "hotstart/uikit/AutoAnswer.h"
#include "uikit/FontManager.h"
#include "hotstart/uikit/GLoader.h"
#include "hotstart/uikit/Renderer.h"
#include "hotstart/uikit/UIConfig.h"
#include "hotstart/uikit/UIPackage.h"
#include "hotstart/uikit/Window.h"

// A file of the demo content folder, read whole.
inline std::string ReadDemoFile(const std::string& relative) {
    std::filesystem::path source = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
    if (const char* dir = std::getenv("HOTSTART_SOURCE_DIR")) source = dir;
    std::ifstream in(source / "demo/content" / relative, std::ios::binary);
    EXPECT_TRUE(in) << "no demo file " << relative << " under " << source;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class UiTest : public ::testing::Test {
protected:
    static constexpr float kDt = 1.0f / 60;

    UiTest() {
        hotstart::engine::Application::Reset();
        hotstart::engine::Screen::SetResolution(1387, 640);
        hotstart::uikit::SetRenderer(std::make_unique<hotstart::uikit::LinesRenderer>([this](std::string_view line) {
            lines.emplace_back(line);
        }));
    }

    ~UiTest() override {
        hotstart::uikit::SetRenderer(nullptr);
        hotstart::uikit::UIPackage::RemoveAllPackages();
        hotstart::uikit::SetAutoAnswer(hotstart::uikit::Answer::Ask);
        hotstart::uikit::ForgetQuestion();
        hotstart::uikit::FontManager::Clear();
        hotstart::uikit::UIObjectFactory::SetLoaderExtension({});
        hotstart::uikit::UIConfig::defaultFont.clear();
        hotstart::uikit::UIConfig::linkUnderline = true;
        hotstart::engine::Application::Reset();
    }

    void Frames(int count) {
        for (int i = 0; i < count; ++i) engine.Tick(kDt);
    }

    // Ticks until the condition holds; false when it never did.
    bool RunUntil(const std::function<bool()>& done, int limit = 600) {
        int frames = 0;
        while (!done() && frames++ < limit) engine.Tick(kDt);
        return done();
    }

    // The lines printed since the last call.
    std::vector<std::string> TakeLines() { return std::exchange(lines, {}); }

    std::shared_ptr<hotstart::uikit::UIPackage> AddPackage(const std::string& json) {
        auto package = hotstart::uikit::UIPackage::AddPackageFromJson(json);
        EXPECT_TRUE(package) << "the test package was refused";
        return package;
    }

    // A new window of the type showing the package's object.
    template <class W = hotstart::uikit::Window>
    std::shared_ptr<W> ShowObject(const std::string& package, const std::string& object) {
        auto window = std::make_shared<W>();
        window->set_contentPane(hotstart::uikit::UIPackage::CreateObject(package, object));
        window->Show();
        return window;
    }

    // A package of the demo content ("ui/UIUpdate/UIUpdate.uipkg").
    std::shared_ptr<hotstart::uikit::UIPackage> AddDemoPackage(const std::string& relative) {
        return AddPackage(ReadDemoFile(relative));
    }

    LogCapture log;
    hotstart::engine::Engine engine;
    std::vector<std::string> lines;
};
