// The item structure of a HEIF file: which items its primary image is made of, and their sizes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

/// A four-character item type ("hvc1", "av01", "grid", ...).
using ItemType = std::array<char, 4>;

/// One image item as the file declares it.
struct HeifItem {
    std::uint32_t id = 0;
    ItemType type{};
    std::uint32_t width = 0;  ///< the size its ispe property declares; 0 x 0 without one
    std::uint32_t height = 0;
    std::vector<std::uint32_t> sources;  ///< of a derived image (grid, overlay, identity): the items it names, in order
};

/// The items of a primary image, as far as its derivations could be followed.
struct HeifPrimaryItems {
    std::vector<HeifItem> items;  ///< the primary first, then each item it is derived from, once; a coded item has no sources
    bool complete = false;        ///< false when the walk stopped at an item it could not follow
};

/// The primary item and the items it is derived from. The walk stops, incomplete, at a named item
/// that is missing or associated with a property that is not there, a derived image that names
/// nothing or leads back to itself, derivations nested deeper than 8, or more than 65536 items
/// named in all. Nothing when the file's meta box, primary item, item information, references or
/// properties cannot be read.
std::optional<HeifPrimaryItems> heif_primary_items(std::span<const std::uint8_t> file);
