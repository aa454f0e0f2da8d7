#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fmt/heif_items.h"
#include "support.h"

namespace {

std::string be(std::uint32_t v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
    return out;
}

std::string box(std::string_view type, const std::string& payload) {
    return be(static_cast<std::uint32_t>(8 + payload.size()), 4) + std::string(type) + payload;
}

std::string full_box(std::string_view type, std::uint8_t version, const std::string& payload) {
    return box(type, std::string(1, static_cast<char>(version)) + std::string(3, '\0') + payload);
}

struct Item {
    std::uint32_t id;
    std::string type;
};

// A HEIF file's boxes as far as the item structure goes: ftyp, then meta with pitm, iinf and iref.
std::string heif_file(std::uint32_t primary, const std::vector<Item>& items,
                      const std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>& derivations,
                      std::uint8_t id_version = 0) {
    const int id_bytes = id_version == 0 ? 2 : 4;
    std::string infes;
    for (const Item& item : items)
        infes += full_box("infe", id_version == 0 ? 2 : 3, be(item.id, id_bytes) + be(0, 2) + item.type + "name\0");
    std::string references;
    for (const auto& [from, to] : derivations) {
        std::string payload = be(from, id_bytes) + be(static_cast<std::uint32_t>(to.size()), 2);
        for (std::uint32_t t : to) payload += be(t, id_bytes);
        references += box("dimg", payload);
    }
    std::string meta = full_box("hdlr", 0, be(0, 4) + "pict" + std::string(13, '\0')) +
                       full_box("pitm", id_version, be(primary, id_bytes)) +
                       full_box("iinf", id_version, be(static_cast<std::uint32_t>(items.size()), id_bytes) + infes);
    if (!derivations.empty()) meta += full_box("iref", id_version, references);
    return box("ftyp", "heic" + be(0, 4) + "mif1heic") + full_box("meta", 0, meta);
}

std::vector<std::string> codings_of(const std::string& file) {
    const auto codings =
        heif_primary_codings(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
    if (!codings) return {"<unreadable>"};
    std::vector<std::string> out;
    for (const ItemType& type : *codings) out.emplace_back(type.data(), 4);
    return out;
}

using Codings = std::vector<std::string>;

TEST(HeifItems, PrimaryCodedItemGivesItsOwnType) {
    EXPECT_EQ(codings_of(heif_file(1, {{1, "hvc1"}, {2, "Exif"}}, {})), Codings{"hvc1"});
    EXPECT_EQ(codings_of(heif_file(2, {{1, "hvc1"}, {2, "av01"}}, {})), Codings{"av01"});
    // Items numbered with 32 bits (the later box versions) read the same way.
    EXPECT_EQ(codings_of(heif_file(70000, {{70000, "av01"}}, {}, 1)), Codings{"av01"});
}

TEST(HeifItems, DerivedImagesAreFollowedToTheirCodedTiles) {
    const std::vector<Item> items = {{1, "grid"}, {2, "hvc1"}, {3, "hvc1"}, {4, "av01"}, {5, "iden"}};
    EXPECT_EQ(codings_of(heif_file(1, items, {{1, {2, 3}}})), (Codings{"hvc1", "hvc1"}));
    EXPECT_EQ(codings_of(heif_file(1, items, {{1, {2, 4}}})), (Codings{"hvc1", "av01"}));
    // An identity item over a grid: both derivations are followed.
    EXPECT_EQ(codings_of(heif_file(5, items, {{5, {1}}, {1, {3, 2}}})), (Codings{"hvc1", "hvc1"}));
}

TEST(HeifItems, BrokenStructuresAreUnreadable) {
    const std::vector<Item> items = {{1, "grid"}, {2, "hvc1"}};
    const Codings unreadable = {"<unreadable>"};
    EXPECT_EQ(codings_of(heif_file(1, items, {})), unreadable);          // a grid without tiles
    EXPECT_EQ(codings_of(heif_file(1, items, {{1, {1}}})), unreadable);  // a grid made of itself
    EXPECT_EQ(codings_of(heif_file(9, items, {})), unreadable);          // no such primary item
    EXPECT_EQ(codings_of(heif_file(1, items, {{1, {7}}})), unreadable);  // a tile that is not there
    EXPECT_EQ(codings_of(box("ftyp", "heic")), unreadable);             // no meta box
    const std::string whole = heif_file(1, {{1, "hvc1"}}, {});
    for (std::size_t cut = 0; cut < whole.size(); ++cut) {
        SCOPED_TRACE(cut);
        const Codings got = codings_of(whole.substr(0, cut));
        EXPECT_TRUE(got == unreadable || got == Codings{"hvc1"});
    }
}

TEST(HeifItems, AnAvifFileIsCodedWithAv1) {
    const Bytes avif = test_support::encoded_file(test_support::gradient_image(8, 8), "avif");
    EXPECT_EQ(codings_of(std::string(avif.begin(), avif.end())), Codings{"av01"});
}

}  // namespace
