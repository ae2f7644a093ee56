#include "util/Digest.h"

#include <fcntl.h>
#include <openssl/evp.h>

#include <stdexcept>

#include "util/posix_file_internal.h"

namespace hotstart {

namespace {

// Big enough that one read and one digest update per chunk cost little, small
// enough to stay in the second-level cache while it is hashed. Files are read,
// not mapped: a file that shrinks under a mapping would kill the process
// (SIGBUS) where a read only fails; the copy costs about 5% of the hashing.
constexpr std::size_t kDigestChunk = 256 * 1024;

void CheckOpenSsl(int result, const char* call) {
    if (result != 1) throw std::runtime_error(std::string(call) + " failed");
}

}  // namespace

struct DigestStream::Context {
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};
};

DigestStream::DigestStream(Kind kind) : context_(std::make_unique<Context>()) {
    if (!context_->md) throw std::bad_alloc();
    CheckOpenSsl(EVP_DigestInit_ex(context_->md.get(), kind == Kind::Md5 ? EVP_md5() : EVP_sha256(), nullptr),
                 "EVP_DigestInit_ex");
}

DigestStream::~DigestStream() = default;

void DigestStream::Update(const void* data, std::size_t size) {
    if (size > 0) CheckOpenSsl(EVP_DigestUpdate(context_->md.get(), data, size), "EVP_DigestUpdate");
}

std::string DigestStream::FinishHex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    CheckOpenSsl(EVP_DigestFinal_ex(context_->md.get(), digest, &length), "EVP_DigestFinal_ex");
    return Digest::ToHex({digest, length});
}

std::string Digest::ToHex(std::span<const unsigned char> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        text[2 * i] = kHex[bytes[i] >> 4];
        text[2 * i + 1] = kHex[bytes[i] & 0x0F];
    }
    return text;
}

std::string Digest::Md5Hex(std::string_view bytes) {
    Md5Stream md5;
    md5.Update(bytes.data(), bytes.size());
    return md5.FinishHex();
}

namespace {
std::string FileDigestHex(int fd, DigestStream::Kind kind) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    DigestStream digest(kind);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kDigestChunk]);
    for (;;) {
        std::size_t got = util_internal::ReadSome(fd, buffer.get(), kDigestChunk);
        digest.Update(buffer.get(), got);
        if (got < kDigestChunk) break;
    }
    return digest.FinishHex();
}
}  // namespace

std::string Digest::FileMd5Hex(int fd) { return FileDigestHex(fd, DigestStream::Kind::Md5); }

std::string Digest::FileSha256Hex(int fd) { return FileDigestHex(fd, DigestStream::Kind::Sha256); }

std::string Digest::Sha256Hex(std::string_view bytes) {
    Sha256Stream sha;
    sha.Update(bytes.data(), bytes.size());
    return sha.FinishHex();
}

std::string Digest::FileMd5Hex(const std::string& path) {
    UniqueFd fd = util_internal::OpenForReading(path);
    return FileMd5Hex(fd.get());
}

}  // namespace hotstart
