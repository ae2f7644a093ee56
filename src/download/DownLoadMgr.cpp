/*
 * Fetches a text in a coroutine and hands the text and an optional error to the callback once the
 * requester has finished.
 */
#include "hotstart/download/DownLoadMgr.h"

#include <cassert>

#include "hotstart/assets/AssetBundleManager.h"
#include "hotstart/assets/ResourceWebRequester.h"

namespace hotstart {

void DownLoadMgr::DownLoadTxt(std::string path, EndFunc end_func) {
    StartCoroutine(IE_DownLoadTxt(std::move(path), std::move(end_func)));
}

void DownLoadMgr::DownLoadTxt(std::string path, EndFunc end_func, std::uint64_t maxBytes) {
    StartCoroutine(IE_DownLoadTxt(std::move(path), std::move(end_func), maxBytes));
}

// Path and callback are taken by value, so they live in the coroutine across the yield.
engine::Routine DownLoadMgr::IE_DownLoadTxt(std::string path, EndFunc end_func, std::uint64_t maxBytes) {
    assert(end_func && "DownLoadTxt needs a callback");
    auto* requester = AssetBundles::AssetBundleManager::Instance()->DownloadAssetFileAsync(path);
    requester->set_maxBytes(maxBytes);
    co_yield requester;
    // Both results are copied out before Dispose gives up the requester.
    std::string text = requester->text();
    std::optional<std::string> error = requester->error();
    requester->Dispose();
    end_func(text, error);
}

}  // namespace hotstart
