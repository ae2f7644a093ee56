/*
 * Manages the storage behind the append calls: construction, copy, move and growth. Appends that
 * lack room come through Grow, which picks a new capacity, and EnsureCapacity, which alone
 * allocates and enforces the maximum.
 */
#include "util/StringBuilder.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace hotstart {

StringBuilder::StringBuilder(std::size_t capacity, std::size_t maxCapacity) : maxCapacity_(maxCapacity) {
    if (capacity > maxCapacity) throw std::invalid_argument("StringBuilder: capacity above the maximum capacity");
    EnsureCapacity(capacity);
}

StringBuilder::StringBuilder(const StringBuilder& other) : maxCapacity_(other.maxCapacity_) {
    EnsureCapacity(other.capacity_);
    std::copy_n(other.buffer_.get(), other.capacity_, buffer_.get());
    length_ = other.length_;
}

// Copies into a temporary and moves that in, so a failed allocation leaves the target unchanged.
StringBuilder& StringBuilder::operator=(const StringBuilder& other) {
    if (this != &other) *this = StringBuilder(other);
    return *this;
}

StringBuilder::StringBuilder(StringBuilder&& other) noexcept
    : buffer_(std::move(other.buffer_)),
      length_(std::exchange(other.length_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      maxCapacity_(other.maxCapacity_) {}

StringBuilder& StringBuilder::operator=(StringBuilder&& other) noexcept {
    if (this != &other) {
        buffer_ = std::move(other.buffer_);
        length_ = std::exchange(other.length_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        maxCapacity_ = other.maxCapacity_;
    }
    return *this;
}

void StringBuilder::set_length(std::size_t length) {
    // Append advances length_ itself, so the assignment below matters only when shortening.
    if (length > length_) Append('\0', length - length_);
    length_ = length;
}

void StringBuilder::EnsureCapacity(std::size_t capacity) {
    if (capacity <= capacity_) return;
    if (capacity > maxCapacity_) {
        throw std::length_error("StringBuilder: " + std::to_string(capacity) + " characters pass the maximum capacity " +
                                std::to_string(maxCapacity_));
    }
    std::unique_ptr<char[]> grown(new char[capacity]);
    // Copies the old capacity, not just the length, because Buffer() also shows the characters
    // past the content.
    std::copy_n(buffer_.get(), capacity_, grown.get());
    std::fill(grown.get() + capacity_, grown.get() + capacity, ' ');
    buffer_ = std::move(grown);
    capacity_ = capacity;
}

// Comparing with half the maximum keeps the doubling from overflowing. With capacity 16, a need of
// 17 gives 32; with capacity and maximum both 50, a need of 51 stays 51 and throws.
void StringBuilder::Grow(std::size_t needed) {
    // A need past the maximum reaches EnsureCapacity unchanged and throws there.
    std::size_t doubled = capacity_ > maxCapacity_ / 2 ? maxCapacity_ : std::max<std::size_t>(capacity_ * 2, 16);
    EnsureCapacity(std::max(needed, std::min(doubled, maxCapacity_)));
}

}  // namespace hotstart
