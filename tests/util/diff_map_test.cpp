#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/DiffRes.h"

using namespace hotstart;

namespace {

const std::string kDigest = "0123456789abcdef0123456789abcdef";

// Every form a text field may be kept in, and the texts next to them.
const std::vector<JsonDiffItem>& ItemsOfEveryForm() {
    static const std::vector<JsonDiffItem> items = {
        {"k", kDigest, 1, std::nullopt},                       // file = key, lower-case digest
        {std::nullopt, std::nullopt, 0, std::nullopt},         // all null
        {"k", "0123456789ABCDEF0123456789ABCDEF", 7, "p"},    // upper-case digest, a param
        {"other", "0123456789abcdef0123456789abcde", 2, ""},   // 31 digits, empty param
        {"", "0123456789abcdef0123456789abcdef0", 3, std::nullopt},  // 33 digits, empty file
        {"k", "", 2147483647, std::nullopt},                   // the digest of a missing file
        {"k/", "0123456789abcdeg0123456789abcdef", 65536, "x"},  // not hex
    };
    return items;
}

}  // namespace

TEST(DiffMap, ItemsComeBackAsTheyWentInWhateverFormTheyAreKeptIn) {
    const auto& items = ItemsOfEveryForm();
    DiffMap manifest;
    for (std::size_t i = 0; i < items.size(); ++i) manifest.Add("k" + std::to_string(i), items[i]);
    // A key equal to an item's file: `file` is kept as a mark only then.
    manifest.Add("k", items[0]);
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(manifest.at("k" + std::to_string(i)), items[i]);
        EXPECT_EQ(manifest.Find("k" + std::to_string(i)), items[i]);
    }
    EXPECT_EQ(manifest.at("k"), items[0]);
    std::size_t position = 0;
    for (const auto& entry : manifest) {
        EXPECT_EQ(entry.value, position < items.size() ? items[position] : items[0]) << entry.key;
        EXPECT_EQ(entry.hash, DiffMap::HashKey(entry.key));
        ++position;
    }
    EXPECT_EQ(DiffRes::ReadJson(DiffRes::SerializeJson(manifest)), manifest);

    // Replacing in place, from each form to every other.
    for (std::size_t from = 0; from < items.size(); ++from) {
        for (std::size_t to = 0; to < items.size(); ++to) {
            DiffMap replaced;
            replaced.Add("a", items[from]);
            replaced.Add("b", items[to]);
            replaced.Set("a", items[to]);
            EXPECT_EQ(replaced.at("a"), items[to]) << from << " -> " << to;
            EXPECT_EQ(replaced.at("b"), items[to]);
            EXPECT_EQ(replaced.size(), 2u);
        }
    }
}

TEST(DiffMap, EqualityAndDigestComparisonLookAtEveryField) {
    const auto& items = ItemsOfEveryForm();
    for (std::size_t i = 0; i < items.size(); ++i) {
        for (std::size_t j = 0; j < items.size(); ++j) {
            DiffMap a, b;
            a.Add("key", items[i]);
            b.Add("key", items[j]);
            EXPECT_EQ(a == b, items[i] == items[j]) << i << " vs " << j;
            // A digest differs in case, length or a null: the entry is selected.
            EXPECT_EQ(DiffRes::GetDiffRes(a, b, false).size(), items[i].md5 == items[j].md5 ? 0u : 1u)
                << i << " vs " << j;
        }
    }
    DiffMap lower, upper;
    lower.Add("x", JsonDiffItem{"x", kDigest, 1, std::nullopt});
    upper.Add("x", JsonDiffItem{"x", "0123456789ABCDEF0123456789ABCDEF", 1, std::nullopt});
    EXPECT_EQ(DiffRes::GetDiffResLenthDic(upper, lower, false).size(), 1u);
}

TEST(DiffMap, ManifestsShareOneCopyOfEachKeyThatOutlivesAnyOneOfThem) {
    const std::string text = R"({"ui/a.bundle":{"file":"ui/a.bundle","md5":")" + kDigest +
                             R"(","lenth":1,"param":null},"ui/b.bundle":{"lenth":2}})";
    auto first = std::make_unique<DiffMap>(DiffRes::ReadJson(text));
    const DiffMap second = DiffRes::ReadJson(text);
    DiffMap built;
    built.Add("ui/b.bundle", JsonDiffItem{});
    EXPECT_EQ(&first->EntryAt(0).key, &second.EntryAt(0).key);
    EXPECT_EQ(&first->EntryAt(1).key, &built.EntryAt(0).key);

    DiffMap copy = *first;
    DiffMap moved = std::move(*first);
    first.reset();
    EXPECT_EQ(copy.EntryAt(0).key, "ui/a.bundle");
    EXPECT_EQ(moved, second);
    EXPECT_EQ(copy, second);
    EXPECT_EQ(built.EntryAt(0).key, "ui/b.bundle");

}

TEST(DiffMap, GrowsThroughManyKeysAndFindsEachOfThem) {
    DiffMap manifest;
    std::vector<std::string> keys;
    for (int i = 0; i < 20000; ++i) keys.push_back("assets/g" + std::to_string(i % 37) + "/item" + std::to_string(i));
    for (const auto& key : keys) manifest.Add(key, JsonDiffItem{key, kDigest, static_cast<std::int32_t>(key.size()), std::nullopt});
    EXPECT_THROW(manifest.Add(keys[5], JsonDiffItem{}), std::invalid_argument);
    EXPECT_FALSE(manifest.TryAdd(keys[5], JsonDiffItem{}));
    EXPECT_THROW(manifest.at("assets/none"), std::out_of_range);
    EXPECT_FALSE(manifest.Find("assets/none"));
    manifest.ShrinkToFit();
    ASSERT_EQ(manifest.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(manifest.KeyAt(i), keys[i]);
        ASSERT_EQ(manifest.at(keys[i]).lenth, static_cast<std::int32_t>(keys[i].size()));
    }
    // Keys leave the shared table as the last map holding them goes, every
    // third one held on here: the table shrinks, and each key left is still
    // found there (a new map gets the same copy, not a second one).
    DiffMap kept;
    for (std::size_t i = 0; i < keys.size(); i += 3) kept.Add(keys[i], JsonDiffItem{});
    manifest = DiffMap();
    DiffMap again;
    for (std::size_t i = 0; i < keys.size(); i += 3) again.Add(keys[i], JsonDiffItem{});
    for (std::size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(&kept.EntryAt(i).key, &again.EntryAt(i).key) << i;
}
