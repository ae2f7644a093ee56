// [SECTION] shared key texts
// [SECTION] records
// [SECTION] the map

#include "util/DiffMap.h"

#include <algorithm>
#include <cassert>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace hotstart {

using diff_map_internal::SharedKey;

// [SECTION] shared key texts

namespace {

// Every key text of every living DiffMap, once, with the number of maps that
// hold it: the packaged, the stored and the remote manifest of a start list
// mostly the same paths. An open-addressing set with linear probing; a key
// no map holds any more is taken out at once (backward-shift deletion, so
// no probe sequence is cut).
class KeyTable {
public:
    // Callers take the lock themselves, so that a whole map's keys are counted under one lock. It
    // is not recursive: no method of the table may lock it again.
    std::mutex& mutex() { return mutex_; }

    // The key for `text`, with one holder more. Under the lock.
    const SharedKey* Acquire(std::string_view text, std::size_t hash) {
        // Growing comes before the probe, which ends only at a match or an empty slot. An empty
        // table is given its first slots here too.
        if (PositionIndex::SlotCountFor(count_ + 1) > slots_.size()) Rehash(PositionIndex::SlotCountFor(count_ + 1));
        std::size_t mask = slots_.size() - 1;
        std::size_t i = hash & mask;
        for (; slots_[i] != nullptr; i = (i + 1) & mask) {
            SharedKey* key = slots_[i];
            // The stored hash rules out most other keys before any text is compared.
            if (key->hash == hash && key->text == text) {
                ++key->holders;
                return key;
            }
        }
        // The first holder is the caller, who must hand the key to a record or release it.
        auto* key = new SharedKey{std::string(text), hash, 1};
        slots_[i] = key;
        ++count_;
        return key;
    }

    // Under the lock.
    void AddHolder(const SharedKey* key) {
        assert(key->holders > 0 && key->holders < UINT32_MAX);
        // Maps see their keys as const; the holder count is the one part that changes, and only
        // under the lock.
        ++const_cast<SharedKey*>(key)->holders;
    }

    // Under the lock.
    void Release(const SharedKey* key) {
        auto* shared = const_cast<SharedKey*>(key);
        assert(shared->holders > 0);
        if (--shared->holders > 0) return;
        // The slot is emptied before the key is deleted: SlotOf reads the key's hash, and a slot
        // left behind would point to freed memory.
        Erase(SlotOf(shared));
        delete shared;
        --count_;
        // A table left mostly empty by the manifests of a start shrinks.
        if (count_ == 0) {
            // With no slots left, the next Acquire builds the table again.
            slots_ = {};
        } else if (slots_.size() > 64 && count_ * 8 < slots_.size()) {
            // A table of 1024 slots is rebuilt when its count falls to 127, since 127 * 8 is below
            // 1024.
            Rehash(PositionIndex::SlotCountFor(count_));
        }
    }

private:
    // The key must be in the table: the loop looks for this very pointer and does not stop at an
    // empty slot.
    std::size_t SlotOf(const SharedKey* key) const {
        std::size_t mask = slots_.size() - 1;
        std::size_t i = key->hash & mask;
        while (slots_[i] != key) i = (i + 1) & mask;
        return i;
    }

    // Closes the gap by moving later keys of the same run back. With 8 slots, hole 3, a key of
    // home 3 in slot 4 and one of home 5 in slot 5: the first moves to slot 3, the hole becomes 4,
    // the second stays, and slot 4 ends up empty.
    void Erase(std::size_t hole) {
        std::size_t mask = slots_.size() - 1;
        for (std::size_t j = (hole + 1) & mask; slots_[j] != nullptr; j = (j + 1) & mask) {
            // The run may wrap around the end of the table. With 8 slots, hole 6 and j 1, a key of
            // home 7, 0 or 1 stays, while one of home 6 or 5 moves into the hole.
            std::size_t home = slots_[j]->hash & mask;
            // The key at j may fill the hole unless its probe starts after the hole.
            bool startsAfterHole = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
            if (!startsAfterHole) {
                slots_[hole] = slots_[j];
                hole = j;
            }
        }
        slots_[hole] = nullptr;
    }

    // The slot count must be a power of two for the mask to work. The new slots are allocated
    // before the old ones are given up, so a failed allocation leaves the table as it was.
    void Rehash(std::size_t slotCount) {
        std::vector<SharedKey*> old = std::exchange(slots_, std::vector<SharedKey*>(slotCount, nullptr));
        std::size_t mask = slotCount - 1;
        for (SharedKey* key : old) {
            if (key == nullptr) continue;
            // The keys are already distinct, so the stored hash is enough to place them and no
            // text is compared.
            std::size_t i = key->hash & mask;
            while (slots_[i] != nullptr) i = (i + 1) & mask;
            slots_[i] = key;
        }
    }

    // Guards the slots and the holder count of every key in them.
    std::mutex mutex_;
    std::vector<SharedKey*> slots_;
    std::size_t count_ = 0;
};

// Never destroyed: maps with static storage may release keys at exit.
KeyTable& Keys() {
    // The language makes the first call of a local static thread-safe, so maps may be created on
    // several threads at once.
    static KeyTable* table = new KeyTable();
    return *table;
}

}  // namespace

// [SECTION] records

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Upper-case digits are refused because LowerHexText writes lower case only: "AB" packed into a
// digest would come back as "ab".
int LowerHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// 32 lower-case hex digits into 16 bytes; false for any other text.
bool ParseLowerHex(std::string_view text, std::array<std::uint8_t, 16>& digest) {
    if (text.size() != 32) return false;
    for (std::size_t i = 0; i < 16; ++i) {
        int high = LowerHexValue(text[2 * i]);
        int low = LowerHexValue(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        // Two digits make one byte: "3f" gives 3 << 4 | 15, which is 63. A bad digit further on
        // leaves the digest partly filled, so it counts only after a true result.
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

std::string LowerHexText(const std::array<std::uint8_t, 16>& digest) {
    std::string text(32, '0');
    for (std::size_t i = 0; i < 16; ++i) {
        text[2 * i] = kHexDigits[digest[i] >> 4];
        text[2 * i + 1] = kHexDigits[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace

// Fields that are not set are left unset in the view, so a missing text and an empty one stay
// different.
DiffItemView DiffMap::ViewOf(const JsonDiffItem& item) {
    DiffItemView view;
    if (item.file) view.file = *item.file;
    if (item.md5) view.md5 = *item.md5;
    view.lenth = item.lenth;
    if (item.param) view.param = *item.param;
    if (item.sha256) view.sha256 = *item.sha256;
    return view;
}

// Packs an item into a small fixed record. A file name equal to the key becomes a mark, a
// lower-case hex md5 becomes 16 bytes, and any other text goes to `aside`. `hasAside` tells Store
// whether that part has to be kept.
DiffMap::Record DiffMap::RecordOf(const SharedKey* key, const DiffItemView& item, Aside& aside, bool& hasAside) {
    Record record;
    record.key = key;
    record.lenth = item.lenth;
    hasAside = false;
    if (item.file) {
        if (*item.file == key->text) {
            record.file = Form::Key;
        } else {
            record.file = Form::Aside;
            aside.file = *item.file;
            hasAside = true;
        }
    }
    if (item.md5) {
        if (ParseLowerHex(*item.md5, record.digest)) {
            record.md5 = Form::LowerHex;
        } else {
            record.md5 = Form::Aside;
            aside.md5 = *item.md5;
            hasAside = true;
        }
    }
    if (item.param) {
        record.param = Form::Aside;
        aside.param = *item.param;
        hasAside = true;
    }
    if (item.sha256) {
        record.sha256 = Form::Aside;
        aside.sha256 = *item.sha256;
        hasAside = true;
    }
    return record;
}

// Undoes RecordOf, building a new item with each call. `position` must be below the number of
// records.
JsonDiffItem DiffMap::ItemAt(std::size_t position) const {
    const Record& record = records_[position];
    const Aside* aside = nullptr;
    if (record.file == Form::Aside || record.md5 == Form::Aside || record.param == Form::Aside ||
        record.sha256 == Form::Aside) {
        // An Aside form promises an entry in aside_ under the same position; at() throws if that
        // rule is ever broken.
        aside = &aside_.at(static_cast<std::uint32_t>(position));
    }
    JsonDiffItem item;
    if (record.file == Form::Key) item.file = record.key->text;
    if (record.file == Form::Aside) item.file = aside->file;
    if (record.md5 == Form::LowerHex) item.md5 = LowerHexText(record.digest);
    if (record.md5 == Form::Aside) item.md5 = aside->md5;
    item.lenth = record.lenth;
    if (record.param == Form::Aside) item.param = aside->param;
    if (record.sha256 == Form::Aside) item.sha256 = aside->sha256;
    return item;
}

// [SECTION] the map

DiffMap::DiffMap(const DiffMap& other) : records_(other.records_), index_(other.index_), aside_(other.aside_) {
    // The members are copied before any holder is counted: if a copy throws, no destructor runs
    // for this map and there must be nothing to release.
    std::lock_guard<std::mutex> lock(Keys().mutex());
    for (const Record& record : records_) Keys().AddHolder(record.key);
}

// The holders pass over with the records, so no count changes and no lock is needed.
DiffMap::DiffMap(DiffMap&& other) noexcept
    : records_(std::move(other.records_)), index_(std::move(other.index_)), aside_(std::move(other.aside_)) {
    // A record left in `other` would later release a key that it no longer holds.
    other.records_.clear();
    other.index_.clear();
    other.aside_.clear();
}

DiffMap& DiffMap::operator=(const DiffMap& other) {
    // The copy is finished before this map is touched, so a failed copy leaves it unchanged.
    if (this != &other) *this = DiffMap(other);
    return *this;
}

DiffMap& DiffMap::operator=(DiffMap&& other) noexcept {
    if (this != &other) {
        // Must come before records_ is overwritten, since the records are the only list of the
        // keys this map holds.
        ReleaseKeys();
        records_ = std::move(other.records_);
        index_ = std::move(other.index_);
        aside_ = std::move(other.aside_);
        other.records_.clear();
        other.index_.clear();
        other.aside_.clear();
    }
    return *this;
}

DiffMap::~DiffMap() { ReleaseKeys(); }

// The records stay behind with pointers that may now dangle, so the caller must replace or destroy
// them at once.
void DiffMap::ReleaseKeys() {
    // An empty or moved-from map has nothing to release and takes no lock.
    if (records_.empty()) return;
    std::lock_guard<std::mutex> lock(Keys().mutex());
    for (const Record& record : records_) Keys().Release(record.key);
}

DiffMap::Entry DiffMap::EntryAt(std::size_t position) const {
    const SharedKey* key = records_[position].key;
    return Entry{key->text, ItemAt(position), key->hash};
}

void DiffMap::reserve(std::size_t count) {
    records_.reserve(count);
    index_.Reserve(count, records_.size(), HashAt());
}

void DiffMap::ShrinkToFit() {
    records_.shrink_to_fit();
    index_.Compact(records_.size(), HashAt());
}

std::size_t DiffMap::PositionOf(std::string_view key, std::size_t hash) const {
    return index_.Find(hash, [&](std::size_t position) { return records_[position].key->text == key; });
}

// Every map holds the one shared copy of a text, so equal keys are the same key.
std::size_t DiffMap::PositionOf(const SharedKey* key) const {
    return index_.Find(key->hash, [&](std::size_t position) { return records_[position].key == key; });
}

// The result is an item of its own; changing it does not change the map, which needs Set for that.
std::optional<JsonDiffItem> DiffMap::Find(std::string_view key) const {
    std::size_t position = PositionOf(key, HashKey(key));
    if (position == PositionIndex::kAbsent) return std::nullopt;
    return ItemAt(position);
}

bool DiffMap::contains(std::string_view key) const {
    return PositionOf(key, HashKey(key)) != PositionIndex::kAbsent;
}

JsonDiffItem DiffMap::at(std::string_view key) const {
    std::size_t position = PositionOf(key, HashKey(key));
    if (position == PositionIndex::kAbsent) {
        throw std::out_of_range("no entry with the key \"" + std::string(key) + "\"");
    }
    return ItemAt(position);
}

void DiffMap::Add(std::string_view key, const JsonDiffItem& item) {
    if (!TryAdd(key, item)) throw std::invalid_argument("an entry with the same key has already been added");
}

bool DiffMap::TryAdd(std::string_view key, const JsonDiffItem& item) { return Put(key, ViewOf(item), false); }

void DiffMap::Set(std::string_view key, const JsonDiffItem& item) { Put(key, ViewOf(item), true); }

void DiffMap::SetFromViews(std::string_view key, const DiffItemView& item) { Put(key, item, true); }

// Returns false only when the key is present and may not be replaced. A replaced entry keeps its
// position and its shared key, so the order of entries and the holder count stay the same.
bool DiffMap::Put(std::string_view key, const DiffItemView& item, bool mayReplace) {
    std::size_t hash = HashKey(key);
    std::size_t position = PositionOf(key, hash);
    if (position != PositionIndex::kAbsent) {
        if (!mayReplace) return false;
        Store(position, records_[position].key, item);
        return true;
    }
    const SharedKey* shared;
    {
        // The lock covers only the shared table; Store works on this map alone and runs without
        // it.
        std::lock_guard<std::mutex> lock(Keys().mutex());
        shared = Keys().Acquire(key, hash);
    }
    try {
        Store(PositionIndex::kAbsent, shared, item);
    } catch (...) {
        // No record took over the new holder, so it is given back here; otherwise the text would
        // stay in the table for good.
        std::lock_guard<std::mutex> lock(Keys().mutex());
        Keys().Release(shared);
        throw;
    }
    return true;
}

// `position` is the entry to overwrite, or kAbsent to append one. The aside part is written before
// the record that refers to it.
void DiffMap::Store(std::size_t position, const SharedKey* key, const DiffItemView& item) {
    Aside aside;
    bool hasAside = false;
    Record record = RecordOf(key, item, aside, hasAside);
    const bool appending = position == PositionIndex::kAbsent;
    if (appending) position = records_.size();
    const auto slot = static_cast<std::uint32_t>(position);
    if (hasAside) {
        aside_.insert_or_assign(slot, std::move(aside));
    } else if (!appending) {
        // The replaced item may have had texts aside that the new one does not need. When
        // appending, no entry exists under the new position yet.
        aside_.erase(slot);
    }
    if (appending) {
        try {
            Append(record);
        } catch (...) {
            // Takes back the aside texts of a record that was not appended, so that no later entry
            // at this position finds them.
            aside_.erase(slot);
            throw;
        }
    } else {
        records_[position] = record;
    }
}

void DiffMap::Append(const Record& record) {
    // aside_ is keyed by 32-bit positions; the limit keeps two entries from sharing one after the
    // cast.
    if (records_.size() >= UINT32_MAX - 1) throw std::length_error("DiffMap is full");
    records_.push_back(record);
    try {
        index_.Insert(records_.size() - 1, record.key->hash, records_.size(), HashAt());
    } catch (...) {
        // A record without its place in the index would be counted but never found, so both are
        // kept or neither.
        records_.pop_back();
        throw;
    }
}

// kAbsent when this map lacks the key. The search goes by the shared pointer and compares no text.
std::size_t DiffMap::PositionOfKeyOf(const DiffMap& other, std::size_t position) const {
    return PositionOf(other.records_[position].key);
}

bool DiffMap::SameMd5(std::size_t position, const DiffMap& other, std::size_t otherPosition) const {
    const Record& mine = records_[position];
    const Record& theirs = other.records_[otherPosition];
    // Each text has one form: a digest of lower-case hex is never kept aside.
    if (mine.md5 != theirs.md5) return false;
    // The forms are equal at this point. Two entries without an md5 count as the same.
    switch (mine.md5) {
        case Form::LowerHex: return mine.digest == theirs.digest;
        case Form::Aside:
            return aside_.at(static_cast<std::uint32_t>(position)).md5 ==
                   other.aside_.at(static_cast<std::uint32_t>(otherPosition)).md5;
        default: return true;
    }
}

// Copies the packed record as it is, without building an item. It does not look for the key first:
// the caller must know that this map lacks it, as PositionOfKeyOf can tell.
void DiffMap::AppendEntryOf(const DiffMap& other, std::size_t position) {
    const Record& record = other.records_[position];
    {
        std::lock_guard<std::mutex> lock(Keys().mutex());
        // Counted before the record is stored, so that a stored record always has its holder; a
        // failure below gives the holder back.
        Keys().AddHolder(record.key);
    }
    const auto slot = static_cast<std::uint32_t>(records_.size());
    try {
        if (auto aside = other.aside_.find(static_cast<std::uint32_t>(position)); aside != other.aside_.end()) {
            aside_.insert_or_assign(slot, aside->second);
        }
        Append(record);
    } catch (...) {
        aside_.erase(slot);
        std::lock_guard<std::mutex> lock(Keys().mutex());
        Keys().Release(record.key);
        throw;
    }
}

bool operator==(const DiffMap& a, const DiffMap& b) {
    using Form = DiffMap::Form;
    if (a.size() != b.size()) return false;
    // Entries are compared position by position, so maps with the same entries in another order
    // are not equal.
    for (std::size_t i = 0; i < a.size(); ++i) {
        const DiffMap::Record& x = a.records_[i];
        const DiffMap::Record& y = b.records_[i];
        if (x.key != y.key || x.lenth != y.lenth || x.file != y.file || x.md5 != y.md5 || x.param != y.param ||
            x.sha256 != y.sha256) {
            return false;
        }
        // In any other form the digest may hold leftovers of a failed parse and must not decide.
        if (x.md5 == Form::LowerHex && x.digest != y.digest) return false;
        if (x.file == Form::Aside || x.md5 == Form::Aside || x.param == Form::Aside || x.sha256 == Form::Aside) {
            // The forms matched above, so when one map has texts aside for this entry the other
            // has them too.
            const DiffMap::Aside& p = a.aside_.at(static_cast<std::uint32_t>(i));
            const DiffMap::Aside& q = b.aside_.at(static_cast<std::uint32_t>(i));
            if (p.file != q.file || p.md5 != q.md5 || p.param != q.param || p.sha256 != q.sha256) return false;
        }
    }
    return true;
}

}  // namespace hotstart
