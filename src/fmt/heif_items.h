// The item structure of a HEIF file: which coded items its primary image is made of.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

/// A four-character item type ("hvc1", "av01", "grid", ...).
using ItemType = std::array<char, 4>;

/// The types of the coded items that the primary image is made of: the primary item itself, or,
/// for a derived image (grid, overlay, identity), the items it derives from, followed down to coded
/// ones. Nothing when the file's meta box, primary item or item information cannot be read.
std::optional<std::vector<ItemType>> heif_primary_codings(std::span<const std::uint8_t> file);
