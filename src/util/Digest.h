#pragma once
// MD5 digests as 32 lower-case hex digits, of bytes in memory, of a stream
// fed piece by piece, or of a whole file read in chunks (never mapped).
//
//   std::string tag = Digest::Md5Hex(text);
//   std::string sum = Digest::FileMd5Hex("res/a.bundle");     // throws std::system_error
//   Md5Stream md5;                                           // a body as it arrives
//   md5.Update(chunk.data(), chunk.size());
//   if (md5.FinishHex() != expected) ...
//
// Hex is two lower-case digits per byte, in order.

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace hotstart {

// A digest of a stream fed piece by piece (MD5 or SHA-256).
class DigestStream {
public:
    enum class Kind { Md5, Sha256 };
    explicit DigestStream(Kind kind);  // throws std::runtime_error when the library lacks it
    ~DigestStream();
    DigestStream(const DigestStream&) = delete;
    DigestStream& operator=(const DigestStream&) = delete;

    void Update(const void* data, std::size_t size);
    // The digest of everything fed so far; the stream is spent afterwards.
    std::string FinishHex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

class Md5Stream : public DigestStream {
public:
    Md5Stream() : DigestStream(Kind::Md5) {}
};

// 64 lower-case hex digits.
class Sha256Stream : public DigestStream {
public:
    Sha256Stream() : DigestStream(Kind::Sha256) {}
};

class Digest {
public:
    static std::string ToHex(std::span<const unsigned char> bytes);
    static std::string Md5Hex(std::string_view bytes);
    static std::string Sha256Hex(std::string_view bytes);
    // Reads the open descriptor from its current offset to the end.
    static std::string FileMd5Hex(int fd);
    static std::string FileSha256Hex(int fd);
    // Throws std::system_error when the file cannot be opened or read.
    static std::string FileMd5Hex(const std::string& path);
};

}  // namespace hotstart
