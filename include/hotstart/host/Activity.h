#pragma once
// The host application's activity, reached by method name with string
// arguments and a string result.
//
//   host::Activity::SetCurrent(std::make_shared<host::DesktopActivity>(appFolder));
//   auto pfid = host::Activity::Current()->Call("GetPfid", {});
//
// A method the activity lacks throws host::MissingMethod. The desktop host
// reads host.json of the app folder ({"pfid": ..., "chid": ...,
// "configFiles": {"channel_myConfig.xml": "channel_myConfig.xml"}}) and answers
// "GetMyConfig" from the named XML file (<config><entry key="postWeb">...</entry>
// or <postWeb>...</postWeb>). An Android build implements the same interface
// over JNI.

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "hotstart/export.h"

namespace hotstart {

namespace host {

class HOTSTART_API MissingMethod : public std::runtime_error {
public:
    explicit MissingMethod(const std::string& method)
        : std::runtime_error("the activity has no method " + method) {}
};

class HOTSTART_API Activity {
public:
    virtual ~Activity() = default;
    // The method's string result (empty for methods without one).
    virtual std::string Call(const std::string& method, const std::vector<std::string>& args) = 0;

    static std::shared_ptr<Activity> Current();
    static void SetCurrent(std::shared_ptr<Activity> activity);
};

class HOTSTART_API DesktopActivity : public Activity {
public:
    explicit DesktopActivity(std::string appFolder);
    std::string Call(const std::string& method, const std::vector<std::string>& args) override;

private:
    std::string ReadConfig(const std::string& xmlName, const std::string& key) const;

    std::string appFolder_;
    std::string pfid_, chid_;
    std::map<std::string, std::string> configFiles_;
};

}  // namespace host

}  // namespace hotstart
