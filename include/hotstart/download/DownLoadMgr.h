#pragma once
// The text downloader: fetches a small text file and hands its text, or the
// error, to a callback. The fetch goes through the bundle manager's queue of
// pooled requesters, so it shares that queue's limit of five transfers.
//
//   DownLoadMgr::Instance()->DownLoadTxt(url, [](const std::string& text,
//                                                const std::optional<std::string>& error) {
//       if (error) { ... } else use(text);
//   });
//
// The callback runs exactly once, on the frame the request ends (success or
// not), unless this component is destroyed first: its routine then ends and
// the callback never runs. On failure `text` is whatever body arrived (it may
// be empty). Two downloads of one address at once are refused: the second
// throws std::invalid_argument from the routine's first step. Main thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "hotstart/engine/routine.h"
#include "hotstart/engine/singleton.h"
#include "hotstart/export.h"

namespace hotstart {

class HOTSTART_API DownLoadMgr : public SceneSingleton<DownLoadMgr> {
public:
    using EndFunc = std::function<void(const std::string& text, const std::optional<std::string>& error)>;

    // Starts IE_DownLoadTxt on this component.
    void DownLoadTxt(std::string path, EndFunc end_func);
    // The same, for a text that can be no longer than `maxBytes`: a longer
    // answer fails with an error text instead of filling memory.
    void DownLoadTxt(std::string path, EndFunc end_func, std::uint64_t maxBytes);
    // The routine, unstarted. end_func is required.
    engine::Routine IE_DownLoadTxt(std::string path, EndFunc end_func, std::uint64_t maxBytes = 0);
};

}  // namespace hotstart
