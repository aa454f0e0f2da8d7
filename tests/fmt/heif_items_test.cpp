#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fmt/heif_items.h"
#include "support.h"

namespace {

using namespace std::string_literals;

std::string be(std::uint32_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

std::string box(std::string_view type, const std::string& payload) {
    return be(static_cast<std::uint32_t>(8 + payload.size()), 4) + std::string(type) + payload;
}

std::string full_box(std::string_view type, std::uint8_t version, const std::string& payload,
                     std::uint32_t flags = 0) {
    return box(type, std::string(1, static_cast<char>(version)) + be(flags, 3) + payload);
}

struct Item {
    std::uint32_t id;
    std::string type;
    std::uint32_t width = 0;  // with a size, the item gets an ispe property
    std::uint32_t height = 0;
};

using Derivations = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;

// How the boxes number their items and properties.
struct Layout {
    std::uint8_t id_version = 0;  // 0: 16-bit item ids; 1: 32-bit
    bool wide_indices = false;    // 15-bit property indices in ipma
};

// The item properties: an ispe for each item with a size, behind a property that no item uses
// (so that the indices are not simply the item order), associated in one ipma box.
std::string item_properties(const std::vector<Item>& items, Layout layout) {
    const int id_bytes = layout.id_version == 0 ? 2 : 4;
    std::string properties = box("free", "");
    std::string associations;
    std::uint32_t entries = 0;
    for (const Item& item : items) {
        if (item.width == 0 && item.height == 0) continue;
        properties += full_box("ispe", 0, be(item.width, 4) + be(item.height, 4));
        const std::uint32_t index = 1 + ++entries;
        associations += be(item.id, id_bytes) + '\x01' + (layout.wide_indices ? be(index | 0x8000, 2) : be(index | 0x80, 1));
    }
    if (entries == 0) return {};
    return box("iprp", box("ipco", properties) +
                           full_box("ipma", layout.id_version, be(entries, 4) + associations, layout.wide_indices ? 1 : 0));
}

// A HEIF file's boxes as far as the item structure goes: ftyp, then meta with pitm, iinf, iref and
// the item properties.
std::string heif_file(std::uint32_t primary, const std::vector<Item>& items, const Derivations& derivations,
                      Layout layout = {}) {
    const int id_bytes = layout.id_version == 0 ? 2 : 4;
    std::string infes;
    for (const Item& item : items)
        infes += full_box("infe", layout.id_version == 0 ? 2 : 3, be(item.id, id_bytes) + be(0, 2) + item.type + "name\0"s);
    std::string references;
    for (const auto& [from, to] : derivations) {
        std::string payload = be(from, id_bytes) + be(static_cast<std::uint32_t>(to.size()), 2);
        for (std::uint32_t t : to) payload += be(t, id_bytes);
        references += box("dimg", payload);
    }
    std::string meta = full_box("hdlr", 0, be(0, 4) + "pict" + std::string(13, '\0')) +
                       full_box("pitm", layout.id_version, be(primary, id_bytes)) +
                       full_box("iinf", layout.id_version, be(static_cast<std::uint32_t>(items.size()), id_bytes) + infes);
    if (!derivations.empty()) meta += full_box("iref", layout.id_version, references);
    meta += item_properties(items, layout);
    return box("ftyp", "heic" + be(0, 4) + "mif1heic") + full_box("meta", 0, meta);
}

std::optional<HeifPrimaryItems> primary_of(const std::string& file) {
    return heif_primary_items(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
}

// The items of a walk that could be finished.
std::optional<std::vector<HeifItem>> items_of(const std::string& file) {
    auto primary = primary_of(file);
    if (!primary || !primary->complete) return std::nullopt;
    return std::move(primary->items);
}

// The types of the coded items (those without sources), in the order the walk reached them.
std::vector<std::string> codings_of(const std::string& file) {
    const auto items = items_of(file);
    if (!items) return {"<unreadable>"};
    std::vector<std::string> out;
    for (const HeifItem& item : *items)
        if (item.sources.empty()) out.emplace_back(item.type.data(), 4);
    return out;
}

using Codings = std::vector<std::string>;
const Codings UNREADABLE = {"<unreadable>"};

// `count` grids, numbered from 1, each naming the next `times` times; the last names item 100 of
// this type.
std::string nested_grids(int count, int times, const std::string& coding) {
    std::vector<Item> items;
    Derivations derivations;
    for (std::uint32_t grid = 1; grid <= static_cast<std::uint32_t>(count); ++grid) {
        items.push_back({grid, "grid", 64, 64});
        const std::uint32_t next = grid == static_cast<std::uint32_t>(count) ? 100 : grid + 1;
        derivations.emplace_back(grid, std::vector<std::uint32_t>(static_cast<std::size_t>(times), next));
    }
    items.push_back({100, coding, 64, 64});
    return heif_file(1, items, derivations);
}

TEST(HeifItems, PrimaryCodedItemGivesItsOwnType) {
    EXPECT_EQ(codings_of(heif_file(1, {{1, "hvc1"}, {2, "Exif"}}, {})), Codings{"hvc1"});
    EXPECT_EQ(codings_of(heif_file(2, {{1, "hvc1"}, {2, "av01"}}, {})), Codings{"av01"});
    // Items numbered with 32 bits (the later box versions) read the same way.
    EXPECT_EQ(codings_of(heif_file(70000, {{70000, "av01"}}, {}, {1, false})), Codings{"av01"});
}

TEST(HeifItems, DerivedImagesAreFollowedToTheirCodedTiles) {
    const std::vector<Item> items = {{1, "grid"}, {2, "hvc1"}, {3, "hvc1"}, {4, "av01"}, {5, "iden"}};
    EXPECT_EQ(codings_of(heif_file(1, items, {{1, {2, 3}}})), (Codings{"hvc1", "hvc1"}));
    EXPECT_EQ(codings_of(heif_file(1, items, {{1, {2, 4}}})), (Codings{"hvc1", "av01"}));
    // An identity item over a grid: both derivations are followed.
    EXPECT_EQ(codings_of(heif_file(5, items, {{5, {1}}, {1, {3, 2}}})), (Codings{"hvc1", "hvc1"}));

    // The primary comes first and each derived image keeps the items it names, in order.
    const auto walked = items_of(heif_file(5, items, {{5, {1}}, {1, {3, 2}}}));
    ASSERT_TRUE(walked.has_value());
    ASSERT_EQ(walked->size(), 4u);
    EXPECT_EQ((*walked)[0].id, 5u);
    EXPECT_EQ((*walked)[0].sources, std::vector<std::uint32_t>{1});
    EXPECT_EQ((*walked)[1].id, 1u);
    EXPECT_EQ((*walked)[1].sources, (std::vector<std::uint32_t>{3, 2}));
    EXPECT_TRUE((*walked)[2].sources.empty());
    // Of two 'dimg' boxes of one item the first counts.
    EXPECT_EQ(codings_of(heif_file(1, items, {{1, {2}}, {1, {4}}})), Codings{"hvc1"});
}

// Grids that name the next one many times would make a walk that follows every name take time
// and memory exponential in their depth; each item is walked once, its names kept as they are.
TEST(HeifItems, EachItemIsWalkedOnceHoweverOftenItIsNamed) {
    const auto tile_four_times = items_of(heif_file(1, {{1, "grid"}, {2, "hvc1"}}, {{1, {2, 2, 2, 2}}}));
    ASSERT_TRUE(tile_four_times.has_value());
    ASSERT_EQ(tile_four_times->size(), 2u);
    EXPECT_EQ((*tile_four_times)[0].sources, (std::vector<std::uint32_t>{2, 2, 2, 2}));

    const auto nested = items_of(nested_grids(8, 16, "hvc1"));
    ASSERT_TRUE(nested.has_value());
    ASSERT_EQ(nested->size(), 9u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ((*nested)[i].sources.size(), 16u) << i;
    EXPECT_EQ(codings_of(nested_grids(8, 16, "av01")), Codings{"av01"});

    // Two grids that share a tile: the tile is listed once.
    EXPECT_EQ(codings_of(heif_file(1, {{1, "grid"}, {2, "grid"}, {3, "hvc1"}}, {{1, {2, 3}}, {2, {3}}})),
              Codings{"hvc1"});
}

TEST(HeifItems, StructuresThatCannotBeFollowedAreUnreadable) {
    const std::vector<Item> items = {{1, "grid"}, {2, "hvc1"}, {3, "grid"}};
    EXPECT_EQ(codings_of(heif_file(1, items, {})), UNREADABLE);                    // a grid without tiles
    EXPECT_EQ(codings_of(heif_file(1, items, {{1, {1}}})), UNREADABLE);            // a grid made of itself
    EXPECT_EQ(codings_of(heif_file(1, items, {{1, {3}}, {3, {2, 1}}})), UNREADABLE);  // two made of each other
    EXPECT_EQ(codings_of(heif_file(9, items, {})), UNREADABLE);                    // no such primary item
    EXPECT_EQ(codings_of(heif_file(1, items, {{1, {7}}})), UNREADABLE);            // a tile that is not there
    EXPECT_EQ(codings_of(box("ftyp", "heic")), UNREADABLE);                       // no meta box
    EXPECT_FALSE(primary_of(box("ftyp", "heic")).has_value());

    // Nine grids deep is too deep, whatever lies at the bottom; eight is not. The grids walked
    // before the walk stopped are still given.
    EXPECT_EQ(codings_of(nested_grids(9, 1, "av01")), UNREADABLE);
    EXPECT_EQ(codings_of(nested_grids(9, 1, "hvc1")), UNREADABLE);
    EXPECT_EQ(codings_of(nested_grids(8, 1, "av01")), Codings{"av01"});
    const auto too_deep = primary_of(nested_grids(9, 16, "hvc1"));
    ASSERT_TRUE(too_deep.has_value());
    EXPECT_FALSE(too_deep->complete);
    ASSERT_EQ(too_deep->items.size(), 9u);
    EXPECT_EQ(too_deep->items[8].sources, std::vector<std::uint32_t>(16, 100));

    // Derived images that name more than 65536 items in all (one box names up to 65535).
    const std::vector<std::uint32_t> many(65535, 3);
    std::vector<std::uint32_t> grid_then_many = many;
    grid_then_many[0] = 2;
    const std::vector<Item> two_grids = {{1, "grid"}, {2, "grid"}, {3, "hvc1"}};
    EXPECT_EQ(codings_of(heif_file(1, two_grids, {{1, grid_then_many}, {2, many}})), UNREADABLE);
    EXPECT_EQ(codings_of(heif_file(1, two_grids, {{1, {2}}, {2, many}})), Codings{"hvc1"});  // 65536 in all
}

TEST(HeifItems, CutFilesAreUnreadableOrWhole) {
    const std::string whole = heif_file(1, {{1, "grid", 64, 32}, {2, "hvc1", 32, 32}, {3, "hvc1", 32, 32}}, {{1, {2, 3}}});
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        const Codings got = codings_of(whole.substr(0, cut));
        EXPECT_TRUE(got == UNREADABLE || got == (Codings{"hvc1", "hvc1"}));
    }
    EXPECT_EQ(codings_of(whole), (Codings{"hvc1", "hvc1"}));
}

// The library reads the top-level boxes up to the first one that does not fit, so neither a short
// tail nor a last box whose size overstates the file hides the item structure.
TEST(HeifItems, ATailOrAnOverlongLastBoxAtTopLevelLeavesTheStructureReadable) {
    const std::string whole = heif_file(1, {{1, "av01", 40, 30}}, {});
    const std::string mdat = box("mdat", "0123456789");
    const std::string cases[] = {
        whole + '\0',
        whole + "\0\0\0\0\0\0\0"s,
        whole + mdat.substr(0, mdat.size() - 3),                    // media data cut short
        whole + be(1, 4) + "mdat" + be(0, 4) + be(4096, 4) + "abc",  // a 64-bit size past the end
        whole + be(4, 4) + "free",                                  // a size below its header
    };
    for (const std::string& file : cases) {
        SCOPED_TRACE(file.size());
        EXPECT_EQ(codings_of(file), Codings{"av01"});
    }
    // A meta box that does not fit is no meta box.
    EXPECT_EQ(codings_of(whole.substr(0, whole.size() - 1)), UNREADABLE);
}

TEST(HeifItems, DeclaredSizesComeFromTheItemsIspeProperties) {
    const std::vector<Item> items = {{1, "grid", 1024, 512}, {2, "hvc1", 512, 512}, {3, "hvc1"}, {4, "hvc1", 512, 512}};
    for (const Layout layout : {Layout{0, false}, Layout{1, false}, Layout{0, true}, Layout{1, true}}) {
        SCOPED_TRACE(testing::Message() << "ids " << int{layout.id_version} << ", wide " << layout.wide_indices);
        const auto walked = items_of(heif_file(1, items, {{1, {2, 3, 4}}}, layout));
        ASSERT_TRUE(walked.has_value());
        ASSERT_EQ(walked->size(), 4u);
        EXPECT_EQ((*walked)[0].width, 1024u);
        EXPECT_EQ((*walked)[0].height, 512u);
        EXPECT_EQ((*walked)[1].width, 512u);
        EXPECT_EQ((*walked)[2].width, 0u);  // no ispe
        EXPECT_EQ((*walked)[2].height, 0u);
        EXPECT_EQ((*walked)[3].height, 512u);
    }

    // An association with a property that is not there makes the structure unreadable.
    const std::string bad_index = box(
        "ftyp", "heic" + be(0, 4) + "mif1heic") +
        full_box("meta", 0,
                 full_box("pitm", 0, be(1, 2)) +
                     full_box("iinf", 0, be(1, 2) + full_box("infe", 2, be(1, 2) + be(0, 2) + "hvc1" + '\0')) +
                     box("iprp", box("ipco", full_box("ispe", 0, be(64, 4) + be(64, 4))) +
                                     full_box("ipma", 0, be(1, 4) + be(1, 2) + '\x01' + '\x82')));
    EXPECT_EQ(codings_of(bad_index), UNREADABLE);
}

TEST(HeifItems, AnAvifFileIsCodedWithAv1) {
    const Bytes avif = test_support::encoded_file(test_support::gradient_image(40, 30), "avif");
    const std::string file(avif.begin(), avif.end());
    for (const std::string& bytes : {file, file + '\0'}) {
        const auto walked = items_of(bytes);
        ASSERT_TRUE(walked.has_value());
        ASSERT_EQ(walked->size(), 1u);
        EXPECT_EQ(std::string((*walked)[0].type.data(), 4), "av01");
        EXPECT_EQ((*walked)[0].width, 40u);
        EXPECT_EQ((*walked)[0].height, 30u);
    }
}

}  // namespace
