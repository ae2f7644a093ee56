#pragma once
// A growable character buffer with a hard maximum capacity, for building
// short texts without intermediate strings.
//
//   StringBuilder builder(64);                 // capacity 64, no practical maximum
//   builder.Append("fps ").Append('6').Append('0');
//   std::string_view text = builder.view();    // "fps 60", valid until the next append
//   builder.Clear();                           // length 0, capacity and characters kept
//
// Invariant: length() <= capacity() <= maxCapacity(). An append that does not
// fit grows the buffer (doubling, capped at maxCapacity); one that would pass
// maxCapacity throws std::length_error and appends nothing of that call.
// Characters past length() stay in the buffer until overwritten (new storage
// holds spaces): Buffer() shows the whole capacity.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

namespace hotstart {

class StringBuilder {
public:
    static constexpr std::size_t kDefaultCapacity = 16;
    static constexpr std::size_t kNoMaximum = std::numeric_limits<std::int32_t>::max();

    explicit StringBuilder(std::size_t capacity = kDefaultCapacity, std::size_t maxCapacity = kNoMaximum);
    StringBuilder(const StringBuilder& other);
    StringBuilder& operator=(const StringBuilder& other);
    // A moved-from builder is empty with capacity 0 (and the same maximum).
    StringBuilder(StringBuilder&& other) noexcept;
    StringBuilder& operator=(StringBuilder&& other) noexcept;

    std::size_t length() const { return length_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t maxCapacity() const { return maxCapacity_; }
    // Shorter: drops the tail. Longer: fills with NUL characters.
    void set_length(std::size_t length);
    void EnsureCapacity(std::size_t capacity);

    StringBuilder& Append(char c) {
        if (length_ == capacity_) Grow(length_ + 1);
        buffer_[length_++] = c;
        return *this;
    }
    StringBuilder& Append(char c, std::size_t repeatCount) {
        if (repeatCount > capacity_ - length_) Grow(Sum(length_, repeatCount));
        std::fill_n(buffer_.get() + length_, repeatCount, c);
        length_ += repeatCount;
        return *this;
    }
    StringBuilder& Append(std::string_view text) {
        if (text.size() > capacity_ - length_) Grow(Sum(length_, text.size()));
        std::copy_n(text.data(), text.size(), buffer_.get() + length_);
        length_ += text.size();
        return *this;
    }
    StringBuilder& Clear() {
        length_ = 0;
        return *this;
    }

    char& operator[](std::size_t index) { return buffer_[index]; }
    char operator[](std::size_t index) const { return buffer_[index]; }
    char* data() { return buffer_.get(); }
    const char* data() const { return buffer_.get(); }
    std::string_view view() const { return {buffer_.get(), length_}; }
    // The whole buffer, content and the characters past it.
    std::string_view Buffer() const { return {buffer_.get(), capacity_}; }
    std::string ToString() const { return std::string(view()); }

private:
    static std::size_t Sum(std::size_t a, std::size_t b) {
        return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max() : a + b;
    }
    // Makes room for `needed` characters or throws std::length_error.
    void Grow(std::size_t needed);

    std::unique_ptr<char[]> buffer_;
    std::size_t length_ = 0;
    std::size_t capacity_ = 0;
    std::size_t maxCapacity_ = kNoMaximum;
};

}  // namespace hotstart
