// How many processors this process may run on.
#pragma once

#include <optional>
#include <string_view>

/// The processors available to the process: the CPUs of its affinity mask, lowered to a cgroup's
/// CPU quota when one is set (rounded up); 0 when the system does not say.
unsigned available_processors();

/// The processors a cgroup's "cpu.max" text ("QUOTA PERIOD", or "max PERIOD") allows, rounded up;
/// nothing when it sets no quota or cannot be read.
std::optional<unsigned> quota_processors(std::string_view cpu_max);
