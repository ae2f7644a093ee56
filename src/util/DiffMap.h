#pragma once
// The diff manifest in memory: relative path -> JsonDiffItem, enumerated in
// insertion order.
//
//   DiffMap manifest = DiffRes::ReadJson(text);
//   manifest.Set("ui/a.bundle", JsonDiffItem{"ui/a.bundle", md5, 120, std::nullopt});
//   if (auto item = manifest.Find("ui/a.bundle")) use(item->md5, item->lenth);
//   for (const auto& entry : manifest) use(entry.key, entry.value);
//
// Items go in and come out as JsonDiffItem values, but are not kept as such:
// a start compares three manifests of 100,000 entries and more, so an entry
// is a 32-byte record. Its key points at a text that every living map shares
// (the process keeps one copy of each key, counted by the maps that hold it),
// a digest of 32 lower-case hex digits is kept as its 16 bytes, a `file`
// equal to the key as a mark; any other text (null apart) is kept aside as
// written. So a lookup or a comparison of two maps compares key addresses
// and digest bytes, and Find, `at` and iteration build the JsonDiffItem they
// return.
//
// Keys compare exactly (byte for byte). Entries are never removed; Set of a
// present key replaces its item in place. Maps may be used from several
// threads at once as long as each map is used by one at a time (the shared
// key texts are counted under a lock).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/OrderedMap.h"

namespace hotstart {

struct JsonDiffItem {
    std::optional<std::string> file;
    std::optional<std::string> md5;
    std::int32_t lenth = 0;
    std::optional<std::string> param;
    // Written by a publish that signs its release; absent in older manifests.
    std::optional<std::string> sha256;

    friend bool operator==(const JsonDiffItem&, const JsonDiffItem&) = default;
};

// An item by views of its texts, for a reader that has them in a buffer of
// its own (the views need to last only for the call that takes them).
struct DiffItemView {
    std::optional<std::string_view> file;
    std::optional<std::string_view> md5;
    std::int32_t lenth = 0;
    std::optional<std::string_view> param;
    std::optional<std::string_view> sha256;
};

namespace diff_map_internal {
// One key text shared by every map that holds it.
struct SharedKey {
    std::string text;
    std::size_t hash = 0;
    std::uint32_t holders = 0;  // guarded by the key table's lock
};
}  // namespace diff_map_internal

class DiffMap {
public:
    // What iteration yields: the key (shared; valid while the map holds it)
    // and a copy of the item.
    struct Entry {
        const std::string& key;
        JsonDiffItem value;
        std::size_t hash;  // HashKey(key)
    };

    class const_iterator {
    public:
        Entry operator*() const { return map_->EntryAt(position_); }
        const_iterator& operator++() {
            ++position_;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return position_ == other.position_; }

    private:
        friend class DiffMap;
        const_iterator(const DiffMap* map, std::size_t position) : map_(map), position_(position) {}
        const DiffMap* map_;
        std::size_t position_;
    };

    static std::size_t HashKey(std::string_view key) { return OrderedMap<int>::HashKey(key); }

    DiffMap() = default;
    DiffMap(const DiffMap& other);
    DiffMap(DiffMap&& other) noexcept;
    DiffMap& operator=(const DiffMap& other);
    DiffMap& operator=(DiffMap&& other) noexcept;
    ~DiffMap();

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, records_.size()}; }
    Entry EntryAt(std::size_t position) const;
    void reserve(std::size_t count);

    std::optional<JsonDiffItem> Find(std::string_view key) const;
    bool contains(std::string_view key) const;
    // Throws std::out_of_range for a missing key.
    JsonDiffItem at(std::string_view key) const;

    // Adds a new key at the end; a key already present is std::invalid_argument.
    void Add(std::string_view key, const JsonDiffItem& item);
    // Adds a new key at the end; false (and nothing changed) when it is present.
    bool TryAdd(std::string_view key, const JsonDiffItem& item);
    // Replaces the item of a present key in its place, or adds the key at the end.
    void Set(std::string_view key, const JsonDiffItem& item);
    void SetFromViews(std::string_view key, const DiffItemView& item);

    // Same keys with equal items in the same order.
    friend bool operator==(const DiffMap& a, const DiffMap& b);

    // [comparison] for DiffRes: entries by position, without building items.
    const std::string& KeyAt(std::size_t position) const { return records_[position].key->text; }
    std::int32_t LenthAt(std::size_t position) const { return records_[position].lenth; }
    // The position of this map's entry with the key of `other`'s entry at
    // `position`, or PositionIndex::kAbsent.
    std::size_t PositionOfKeyOf(const DiffMap& other, std::size_t position) const;
    // Whether this map's entry at `position` and `other`'s at `otherPosition`
    // have equal `md5` values.
    bool SameMd5(std::size_t position, const DiffMap& other, std::size_t otherPosition) const;
    // Appends `other`'s entry at `position`; its key must be absent here.
    void AppendEntryOf(const DiffMap& other, std::size_t position);

    // Gives back the slack that growing left, once a map is complete.
    void ShrinkToFit();

private:
    using SharedKey = diff_map_internal::SharedKey;

    // How a text field is kept.
    enum class Form : std::uint8_t {
        Null,
        Key,       // `file` equal to the entry's key
        LowerHex,  // `md5` of 32 lower-case hex digits, in `digest`
        Aside,     // any other text, in `aside_`
    };
    struct Record {
        const SharedKey* key = nullptr;
        std::array<std::uint8_t, 16> digest{};
        std::int32_t lenth = 0;
        Form file = Form::Null;
        Form md5 = Form::Null;
        Form param = Form::Null;
        Form sha256 = Form::Null;  // Null or Aside: only signed releases carry one
    };
    // The texts of one entry that have no compact form.
    struct Aside {
        std::string file;
        std::string md5;
        std::string param;
        std::string sha256;
    };

    static DiffItemView ViewOf(const JsonDiffItem& item);
    // The record of `item` under `key`; texts without a compact form go to
    // `aside` (`hasAside` tells whether any did).
    static Record RecordOf(const SharedKey* key, const DiffItemView& item, Aside& aside, bool& hasAside);
    JsonDiffItem ItemAt(std::size_t position) const;
    std::size_t PositionOf(std::string_view key, std::size_t hash) const;
    std::size_t PositionOf(const SharedKey* key) const;
    // Stores `item` at `position` (an existing entry) or appends it
    // (PositionIndex::kAbsent); `key` is counted for this map already.
    void Store(std::size_t position, const SharedKey* key, const DiffItemView& item);
    void Append(const Record& record);
    // Adds or replaces; `mayReplace` false refuses a present key (false).
    bool Put(std::string_view key, const DiffItemView& item, bool mayReplace);
    void ReleaseKeys();
    auto HashAt() const {
        return [this](std::size_t position) { return records_[position].key->hash; };
    }

    std::vector<Record> records_;
    PositionIndex index_;
    std::unordered_map<std::uint32_t, Aside> aside_;  // by position; rare
};

}  // namespace hotstart
