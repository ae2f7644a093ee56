#pragma once
// A map from string keys to values that enumerates in insertion order: the
// entries live in one vector, an open-addressing index of their positions
// finds a key.
//
//   OrderedMap<std::int32_t> plan;                     // DiffLengthMap
//   plan.Add("ui/a.bundle", 120);                      // throws on a repeated key
//   plan.Set("ui/a.bundle", 130);                      // replaces in place, keeps the position
//   if (const std::int32_t* length = other.Find(key)) { ... }
//   for (const auto& entry : plan) use(entry.key, entry.value);
//
// Keys compare exactly (byte for byte). Entries are never removed. Insertion
// and lookup take constant time on average; a lookup with the cached hash of
// an entry of another map (FindHashed) skips hashing the key again.
//
// WARNING: pointers from Find and references into entries stay valid only
// until the next insertion (the entry vector may move).
//
// PositionIndex is the index alone, for other containers that keep their
// entries in a vector of their own (DiffMap).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hotstart {

// An open-addressing index of the positions of entries that live in a
// vector elsewhere. It keeps no keys: callers pass the hash and a test of
// whether the entry at a position holds the key, and for growth the hash of
// the entry at each position.
class PositionIndex {
public:
    static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);

    // Power of two, at most half full.
    static std::size_t SlotCountFor(std::size_t count) {
        std::size_t slots = 16;
        while (slots < count * 2) slots *= 2;
        return slots;
    }

    std::size_t slotCount() const { return slots_.size(); }

    // The position whose entry `holdsKey(position)` says holds the key, or kAbsent.
    template <class HoldsKey>
    std::size_t Find(std::size_t hash, HoldsKey&& holdsKey) const {
        if (slots_.empty()) return kAbsent;
        std::size_t mask = slots_.size() - 1;
        std::uint32_t tag = TagOf(hash);
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.entryPlusOne == 0) return kAbsent;
            if (slot.tag == tag && holdsKey(std::size_t{slot.entryPlusOne - 1})) return slot.entryPlusOne - 1;
        }
    }

    // Indexes the entry at `position` (the last of `count` entries), which
    // must not be indexed yet; `hashAt(i)` gives the hash of entry i.
    template <class HashAt>
    void Insert(std::size_t position, std::size_t hash, std::size_t count, HashAt&& hashAt) {
        if (count >= UINT32_MAX - 1) throw std::length_error("the index is full");
        if (SlotCountFor(count) > slots_.size()) {
            Rehash(SlotCountFor(count), count, hashAt);
        } else {
            Place(position, hash);
        }
    }

    // Room for `count` entries without growing (the first `size` are indexed).
    template <class HashAt>
    void Reserve(std::size_t count, std::size_t size, HashAt&& hashAt) {
        if (SlotCountFor(count) > slots_.size()) Rehash(SlotCountFor(count), size, hashAt);
    }

    // Rebuilds the index for `size` entries at the smallest slot count.
    template <class HashAt>
    void Compact(std::size_t size, HashAt&& hashAt) {
        if (SlotCountFor(size) < slots_.size()) Rehash(SlotCountFor(size), size, hashAt);
    }

    void clear() { slots_.clear(); }

private:
    // One slot: the entry's position plus one (0: empty) and the high half
    // of its hash, so most mismatches are told without touching the entry.
    struct Slot {
        std::uint32_t entryPlusOne = 0;
        std::uint32_t tag = 0;
    };

    // A 32-bit size_t (32-bit arm) is a tag of its own; a shift by its width
    // would be undefined (the slot index takes the low bits either way).
    static std::uint32_t TagOf(std::size_t hash) {
        return static_cast<std::uint32_t>(hash >> (8 * sizeof(std::size_t) - 32));
    }

    void Place(std::size_t position, std::size_t hash) {
        std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        while (slots_[i].entryPlusOne != 0) i = (i + 1) & mask;
        slots_[i] = Slot{static_cast<std::uint32_t>(position + 1), TagOf(hash)};
    }

    template <class HashAt>
    void Rehash(std::size_t slotCount, std::size_t size, HashAt& hashAt) {
        slots_.assign(slotCount, Slot{});
        for (std::size_t i = 0; i < size; ++i) Place(i, hashAt(i));
    }

    std::vector<Slot> slots_;
};

template <class Value>
class OrderedMap {
public:
    struct Entry {
        std::string key;
        Value value;
        std::size_t hash = 0;  // HashKey(key), cached for growth and for lookups in other maps
    };
    using const_iterator = typename std::vector<Entry>::const_iterator;

    static std::size_t HashKey(std::string_view key) { return std::hash<std::string_view>{}(key); }

    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    const_iterator begin() const { return entries_.begin(); }
    const_iterator end() const { return entries_.end(); }
    const Entry& EntryAt(std::size_t position) const { return entries_[position]; }

    void reserve(std::size_t count) {
        entries_.reserve(count);
        index_.Reserve(count, entries_.size(), HashAt());
    }

    const Value* Find(std::string_view key) const { return FindHashed(key, HashKey(key)); }
    Value* Find(std::string_view key) {
        return const_cast<Value*>(std::as_const(*this).FindHashed(key, HashKey(key)));
    }
    // `hash` must be HashKey(key).
    const Value* FindHashed(std::string_view key, std::size_t hash) const {
        std::size_t position = PositionOf(key, hash);
        return position == PositionIndex::kAbsent ? nullptr : &entries_[position].value;
    }
    bool contains(std::string_view key) const { return Find(key) != nullptr; }
    const Value& at(std::string_view key) const {
        if (const Value* value = Find(key)) return *value;
        throw std::out_of_range("no entry with the key \"" + std::string(key) + "\"");
    }

    // Adds a new key at the end; a key already present is an error.
    void Add(std::string key, Value value) {
        if (!TryAdd(std::move(key), std::move(value))) {
            throw std::invalid_argument("an entry with the same key has already been added");
        }
    }
    // Adds a new key at the end; false (and nothing changed) when it is present.
    bool TryAdd(std::string key, Value value) {
        std::size_t hash = HashKey(key);
        if (PositionOf(key, hash) != PositionIndex::kAbsent) return false;
        Append(std::move(key), std::move(value), hash);
        return true;
    }
    // Replaces the value of a present key in its place, or adds the key at the end.
    Value& Set(std::string key, Value value) {
        std::size_t hash = HashKey(key);
        std::size_t position = PositionOf(key, hash);
        if (position != PositionIndex::kAbsent) return entries_[position].value = std::move(value);
        Append(std::move(key), std::move(value), hash);
        return entries_.back().value;
    }

    // Same keys with equal values in the same order.
    friend bool operator==(const OrderedMap& a, const OrderedMap& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a.entries_[i].key != b.entries_[i].key || !(a.entries_[i].value == b.entries_[i].value)) {
                return false;
            }
        }
        return true;
    }

private:
    auto HashAt() const {
        return [this](std::size_t position) { return entries_[position].hash; };
    }

    std::size_t PositionOf(std::string_view key, std::size_t hash) const {
        return index_.Find(hash, [&](std::size_t position) { return entries_[position].key == key; });
    }

    void Append(std::string&& key, Value&& value, std::size_t hash) {
        if (entries_.size() >= UINT32_MAX - 1) throw std::length_error("OrderedMap is full");
        entries_.push_back(Entry{std::move(key), std::move(value), hash});
        index_.Insert(entries_.size() - 1, hash, entries_.size(), HashAt());
    }

    std::vector<Entry> entries_;
    PositionIndex index_;
};

}  // namespace hotstart
