#include "tools/gzip_text.h"

#include <zlib.h>

#include <limits>
#include <stdexcept>

namespace hotstart::tool {

namespace {
// On manifests, level 7 comes within 0.3 % of level 9's size in a third of
// its time (a 20,000-entry one: 623 KB in 46 ms, 622 KB in 135 ms); from
// 8 up zlib searches far longer for almost nothing.
constexpr int kLevel = 7;
}  // namespace

std::string GzipText(std::string_view text) {
    // One call of deflate takes at most 4 GiB; a manifest is far below.
    if (text.size() >= std::numeric_limits<uInt>::max()) throw std::length_error("gzip: the text is 4 GiB or more");
    z_stream stream{};
    // 15 bits of window, +16 for the gzip wrapper instead of zlib's.
    if (deflateInit2(&stream, kLevel, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("gzip: cannot start the compressor");
    }
    // deflateBound is enough for one Z_FINISH call to write everything.
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    const std::size_t written = stream.total_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("gzip: the compressor failed");
    out.resize(written);
    return out;
}

}  // namespace hotstart::tool
