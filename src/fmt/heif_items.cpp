#include "fmt/heif_items.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "fmt/bytes.h"

namespace {

using ByteSpan = std::span<const std::uint8_t>;

constexpr std::size_t BOX_HEADER = 8;
constexpr std::size_t FULL_BOX_HEADER = 4;  // version and flags after the box header
// How deep derived images may nest before the file counts as unreadable.
constexpr int MAX_DERIVATION_DEPTH = 8;
// How many items the derived images may name in all: as many as the largest grid has tiles
// (256 x 256); a file that names more was built to make the walk long.
constexpr std::size_t MAX_REFERENCES = 65536;

// One box: its type and its payload (after the header).
struct Box {
    std::array<char, 4> type{};
    ByteSpan payload;

    bool is(std::string_view code) const { return std::memcmp(type.data(), code.data(), 4) == 0; }
};

// The box that starts at `pos` and its whole size; nothing when it does not fit in `data`.
std::optional<std::pair<Box, std::size_t>> box_at(ByteSpan data, std::size_t pos) {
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
    return std::pair{box, static_cast<std::size_t>(size)};
}

// The boxes laid out one after another in `data`; nothing when one runs past the end.
std::optional<std::vector<Box>> boxes_in(ByteSpan data) {
    std::vector<Box> boxes;
    for (std::size_t pos = 0; pos < data.size();) {
        const auto box = box_at(data, pos);
        if (!box) return std::nullopt;
        boxes.push_back(box->first);
        pos += box->second;
    }
    return boxes;
}

// The top-level boxes of a file up to the first one that does not fit. The library reads a file
// so: a short tail, or a last box (often the media data) whose size overstates the file, leaves
// the boxes before it in force.
std::vector<Box> top_level_boxes(ByteSpan file) {
    std::vector<Box> boxes;
    for (std::size_t pos = 0; pos < file.size();) {
        const auto box = box_at(file, pos);
        if (!box) break;
        boxes.push_back(box->first);
        pos += box->second;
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
    bool at_end() const { return ok && pos == data.size(); }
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

// For each derived item, the items it derives from ('dimg' references), from the iref box read
// once. Of several 'dimg' boxes of one item the first counts, as the library reads them.
using Derivations = std::unordered_map<std::uint32_t, std::vector<std::uint32_t>>;

std::optional<Derivations> derivations(const Box* iref) {
    Derivations from;
    if (iref == nullptr) return from;
    FieldReader r{iref->payload};
    const std::uint32_t version = r.take(1);
    r.take(3);
    const std::size_t id_size = version == 0 ? 2 : 4;
    const auto references = boxes_in(r.rest());
    if (!r.ok || !references) return std::nullopt;
    for (const Box& reference : *references) {
        if (!reference.is("dimg")) continue;
        FieldReader f{reference.payload};
        const std::uint32_t id = f.take(id_size);
        const std::uint32_t count = f.take(2);
        std::vector<std::uint32_t> to;
        to.reserve(std::min<std::size_t>(count, f.data.size() / id_size));
        for (std::uint32_t i = 0; i < count && f.ok; ++i) to.push_back(f.take(id_size));
        if (!f.ok) return std::nullopt;
        from.try_emplace(id, std::move(to));
    }
    return from;
}

// The item properties: ipco's boxes (property index 1 is the first) and, for each item, the
// indices that the first ipma entry naming it associates (every ipma box is read, in order).
struct Properties {
    std::vector<Box> boxes;
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> of_item;
};

bool read_associations(const Box& ipma, Properties& properties) {
    FieldReader r{ipma.payload};
    const std::uint32_t version = r.take(1);
    const bool wide_index = (r.take(3) & 1) != 0;
    const std::uint32_t entries = r.take(4);
    for (std::uint32_t e = 0; e < entries && !r.at_end(); ++e) {  // a short count ends with the box
        const std::uint32_t id = r.take(version == 0 ? 2 : 4);
        const std::uint32_t count = r.take(1);
        std::vector<std::uint32_t> indices;
        for (std::uint32_t k = 0; k < count; ++k)  // the top bit marks an essential property
            indices.push_back(r.take(wide_index ? 2 : 1) & (wide_index ? 0x7FFF : 0x7F));
        if (!r.ok) return false;
        properties.of_item.try_emplace(id, std::move(indices));
    }
    return r.ok;
}

// The properties of the meta box's iprp; none when it has none.
std::optional<Properties> item_properties(const std::vector<Box>& meta_children) {
    Properties properties;
    const Box* iprp = find_box(meta_children, "iprp");
    if (iprp == nullptr) return properties;
    const auto children = boxes_in(iprp->payload);
    if (!children) return std::nullopt;
    if (const Box* ipco = find_box(*children, "ipco")) {
        auto boxes = boxes_in(ipco->payload);
        if (!boxes) return std::nullopt;
        properties.boxes = std::move(*boxes);
    }
    for (const Box& child : *children)
        if (child.is("ipma") && !read_associations(child, properties)) return std::nullopt;
    return properties;
}

// Sets the item's size from its ispe properties (the last one counts, as the library reads them);
// false when an association names a property that is not there or an ispe box is cut short.
bool read_declared_size(const Properties& properties, HeifItem& item) {
    const auto found = properties.of_item.find(item.id);
    if (found == properties.of_item.end()) return true;
    for (const std::uint32_t index : found->second) {
        if (index == 0) continue;  // no property
        if (index > properties.boxes.size()) return false;
        const Box& property = properties.boxes[index - 1];
        if (!property.is("ispe")) continue;
        FieldReader r{property.payload};
        r.take(FULL_BOX_HEADER);
        item.width = r.take(4);
        item.height = r.take(4);
        if (!r.ok) return false;
    }
    return true;
}

bool is_derived(const ItemType& type) {
    return std::memcmp(type.data(), "grid", 4) == 0 || std::memcmp(type.data(), "iovl", 4) == 0 ||
           std::memcmp(type.data(), "iden", 4) == 0;
}

// A walk down the derivations from the primary item that visits each item once, so that a file
// whose grids name each other many times costs no more than its number of items.
struct ItemWalk {
    const std::unordered_map<std::uint32_t, ItemType>& types;
    const Derivations& derived_from;
    const Properties& properties;
    std::unordered_set<std::uint32_t> visited;
    std::unordered_set<std::uint32_t> on_path;  // the items the walk is inside of
    std::size_t references = 0;
    std::vector<HeifItem> items;

    // Adds the item and what it derives from; false when the structure cannot be followed.
    bool visit(std::uint32_t id, int depth) {
        if (depth > MAX_DERIVATION_DEPTH || on_path.contains(id)) return false;
        if (!visited.insert(id).second) return true;
        const auto type = types.find(id);
        if (type == types.end()) return false;
        HeifItem item{id, type->second, 0, 0, {}};
        if (!read_declared_size(properties, item)) return false;
        if (!is_derived(item.type)) {
            items.push_back(std::move(item));
            return true;
        }
        const auto sources = derived_from.find(id);
        if (sources == derived_from.end() || sources->second.empty()) return false;
        references += sources->second.size();
        if (references > MAX_REFERENCES) return false;
        item.sources = sources->second;
        items.push_back(std::move(item));
        on_path.insert(id);
        for (const std::uint32_t source : sources->second)
            if (!visit(source, depth + 1)) return false;
        on_path.erase(id);
        return true;
    }
};

}  // namespace

std::optional<HeifPrimaryItems> heif_primary_items(std::span<const std::uint8_t> file) {
    const auto top = top_level_boxes(file);
    const Box* meta = find_box(top, "meta");
    if (meta == nullptr || meta->payload.size() < FULL_BOX_HEADER) return std::nullopt;
    const auto children = boxes_in(meta->payload.subspan(FULL_BOX_HEADER));
    if (!children) return std::nullopt;
    const Box* pitm = find_box(*children, "pitm");
    const Box* iinf = find_box(*children, "iinf");
    if (pitm == nullptr || iinf == nullptr) return std::nullopt;
    const auto primary = primary_item(*pitm);
    const auto infos = item_infos(*iinf);
    const auto derived_from = derivations(find_box(*children, "iref"));
    const auto properties = item_properties(*children);
    if (!primary || !infos || !derived_from || !properties) return std::nullopt;
    std::unordered_map<std::uint32_t, ItemType> types;
    for (const ItemInfo& info : *infos) types.try_emplace(info.id, info.type);
    ItemWalk walk{types, *derived_from, *properties, {}, {}, 0, {}};
    const bool complete = walk.visit(*primary, 0);
    return HeifPrimaryItems{std::move(walk.items), complete};
}
