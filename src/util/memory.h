// How much memory this process may use.
#pragma once

#include <cstdint>
#include <optional>

/// The machine's physical memory in bytes; 0 when the system does not say.
std::uint64_t physical_memory();

/// The address-space limit (RLIMIT_AS) in bytes; nothing when there is none.
std::optional<std::uint64_t> address_space_limit();
