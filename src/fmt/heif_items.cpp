#include "fmt/heif_items.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "fmt/bytes.h"

namespace {

using ByteSpan = std::span<const std::uint8_t>;

constexpr std::size_t BOX_HEADER = 8;
constexpr std::size_t FULL_BOX_HEADER = 4;  // version and flags after the box header
// How deep derived images may nest before the file counts as unreadable.
constexpr int MAX_DERIVATION_DEPTH = 8;

// One box: its type and its payload (after the header).
struct Box {
    std::array<char, 4> type{};
    ByteSpan payload;

    bool is(std::string_view code) const { return std::memcmp(type.data(), code.data(), 4) == 0; }
};

// The boxes laid out one after another in `data`; nothing when one runs past the end.
std::optional<std::vector<Box>> boxes_in(ByteSpan data) {
    std::vector<Box> boxes;
    std::size_t pos = 0;
    while (pos < data.size()) {
        if (data.size() - pos < BOX_HEADER) return std::nullopt;
        std::uint64_t size = load_be<4>(&data[pos]);
        Box box;
        std::memcpy(box.type.data(), &data[pos + 4], 4);
        std::size_t header = BOX_HEADER;
        if (size == 1) {  // a 64-bit size follows
            if (data.size() - pos < BOX_HEADER + 8) return std::nullopt;
            size = std::uint64_t{load_be<4>(&data[pos + 8])} << 32 | load_be<4>(&data[pos + 12]);
            header += 8;
        } else if (size == 0) {  // to the end of the enclosing data
            size = data.size() - pos;
        }
        if (size < header || size > data.size() - pos) return std::nullopt;
        box.payload = data.subspan(pos + header, static_cast<std::size_t>(size) - header);
        boxes.push_back(box);
        pos += static_cast<std::size_t>(size);
    }
    return boxes;
}

const Box* find_box(const std::vector<Box>& boxes, std::string_view code) {
    const auto it = std::ranges::find_if(boxes, [&](const Box& b) { return b.is(code); });
    return it == boxes.end() ? nullptr : &*it;
}

// Reads big-endian fields of a box payload in order; every read is bounds-checked.
struct FieldReader {
    ByteSpan data;
    std::size_t pos = 0;
    bool ok = true;

    std::uint32_t take(std::size_t bytes) {
        if (!ok || data.size() - pos < bytes) {
            ok = false;
            return 0;
        }
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < bytes; ++i) v = v << 8 | data[pos + i];
        pos += bytes;
        return v;
    }
    ByteSpan rest() const { return ok ? data.subspan(pos) : ByteSpan{}; }
};

struct ItemInfo {
    std::uint32_t id = 0;
    ItemType type{};
};

std::optional<std::uint32_t> primary_item(const Box& pitm) {
    FieldReader r{pitm.payload};
    const std::uint32_t version = r.take(1);
    r.take(3);
    const std::uint32_t id = r.take(version == 0 ? 2 : 4);
    if (!r.ok) return std::nullopt;
    return id;
}

// Item ids and types from the iinf box (infe entries of version 2 and 3 carry the type).
std::optional<std::vector<ItemInfo>> item_infos(const Box& iinf) {
    FieldReader r{iinf.payload};
    const std::uint32_t version = r.take(1);
    r.take(3);
    r.take(version == 0 ? 2 : 4);  // the entry count; the boxes that follow are what counts
    if (!r.ok) return std::nullopt;
    const auto entries = boxes_in(r.rest());
    if (!entries) return std::nullopt;
    std::vector<ItemInfo> items;
    for (const Box& infe : *entries) {
        if (!infe.is("infe")) continue;
        FieldReader e{infe.payload};
        const std::uint32_t infe_version = e.take(1);
        e.take(3);
        if (infe_version < 2) continue;  // no item type
        ItemInfo item;
        item.id = e.take(infe_version == 2 ? 2 : 4);
        e.take(2);  // protection index
        for (char& c : item.type) c = static_cast<char>(e.take(1));
        if (!e.ok) return std::nullopt;
        items.push_back(item);
    }
    return items;
}

// The items that `from` derives from ('dimg' references), in order.
std::vector<std::uint32_t> derived_from(const Box* iref, std::uint32_t from) {
    std::vector<std::uint32_t> to;
    if (iref == nullptr) return to;
    FieldReader r{iref->payload};
    const std::uint32_t version = r.take(1);
    r.take(3);
    const std::size_t id_size = version == 0 ? 2 : 4;
    const auto references = boxes_in(r.rest());
    if (!r.ok || !references) return to;
    for (const Box& reference : *references) {
        if (!reference.is("dimg")) continue;
        FieldReader f{reference.payload};
        const std::uint32_t id = f.take(id_size);
        const std::uint32_t count = f.take(2);
        if (!f.ok || id != from) continue;
        for (std::uint32_t i = 0; i < count && f.ok; ++i) {
            const std::uint32_t target = f.take(id_size);
            if (f.ok) to.push_back(target);
        }
    }
    return to;
}

bool is_derived(const ItemType& type) {
    return std::memcmp(type.data(), "grid", 4) == 0 || std::memcmp(type.data(), "iovl", 4) == 0 ||
           std::memcmp(type.data(), "iden", 4) == 0;
}

// Appends the coded items under `id`; false when an item is missing or the nesting goes too deep.
bool collect_codings(const std::vector<ItemInfo>& items, const Box* iref, std::uint32_t id, int depth,
                     std::vector<ItemType>& out) {
    if (depth > MAX_DERIVATION_DEPTH) return false;
    const auto item = std::ranges::find_if(items, [&](const ItemInfo& i) { return i.id == id; });
    if (item == items.end()) return false;
    if (!is_derived(item->type)) {
        out.push_back(item->type);
        return true;
    }
    const auto sources = derived_from(iref, id);
    if (sources.empty()) return false;
    for (const std::uint32_t source : sources)
        if (!collect_codings(items, iref, source, depth + 1, out)) return false;
    return true;
}

}  // namespace

std::optional<std::vector<ItemType>> heif_primary_codings(std::span<const std::uint8_t> file) {
    const auto top = boxes_in(file);
    if (!top) return std::nullopt;
    const Box* meta = find_box(*top, "meta");
    if (meta == nullptr || meta->payload.size() < FULL_BOX_HEADER) return std::nullopt;
    const auto children = boxes_in(meta->payload.subspan(FULL_BOX_HEADER));
    if (!children) return std::nullopt;
    const Box* pitm = find_box(*children, "pitm");
    const Box* iinf = find_box(*children, "iinf");
    if (pitm == nullptr || iinf == nullptr) return std::nullopt;
    const auto primary = primary_item(*pitm);
    const auto items = item_infos(*iinf);
    if (!primary || !items) return std::nullopt;
    std::vector<ItemType> codings;
    if (!collect_codings(*items, find_box(*children, "iref"), *primary, 0, codings)) return std::nullopt;
    return codings;
}
