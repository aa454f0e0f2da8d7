/*
 * Counts processors from the affinity mask and from cgroup v2 "cpu.max" files, walking from this
 * process's cgroup up to the cgroup root and keeping the smallest quota. available_processors
 * takes the smaller of the two counts, or whichever one is known.
 */
#include "util/processors.h"

#include <sched.h>

#include <charconv>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole field must be digits, so "max" or "12x" give nothing.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

unsigned affinity_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// The cgroup v2 path of this process ("0::/path" in /proc/self/cgroup); nothing without one.
std::optional<std::filesystem::path> cgroup_path() {
    std::ifstream file("/proc/self/cgroup");
    std::string line;
    while (std::getline(file, line))
        if (line.starts_with("0::")) return std::filesystem::path("/sys/fs/cgroup") / line.substr(3).erase(0, 1);
    return std::nullopt;
}

// The tightest quota of the cgroup and its ancestors.
std::optional<unsigned> cgroup_quota() {
    auto dir = cgroup_path();
    if (!dir) return std::nullopt;
    std::optional<unsigned> tightest;
    for (std::filesystem::path at = *dir;; at = at.parent_path()) {
        std::ifstream file(at / "cpu.max");
        std::string text;
        if (file && std::getline(file, text)) {
            const auto quota = quota_processors(text);
            if (quota && (!tightest || *quota < *tightest)) tightest = quota;
        }
        // Stops at the cgroup root, or at a path that is its own parent, so the walk always ends.
        if (at == "/sys/fs/cgroup" || at == at.parent_path()) break;
    }
    return tightest;
}

}  // namespace

std::optional<unsigned> quota_processors(std::string_view cpu_max) {
    while (!cpu_max.empty() && (cpu_max.back() == '\n' || cpu_max.back() == ' ')) cpu_max.remove_suffix(1);
    const std::size_t space = cpu_max.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto quota = number(cpu_max.substr(0, space));
    const auto period = number(cpu_max.substr(space + 1));
    // A zero quota or zero period gives nothing, so the result is never 0 and the division is
    // defined.
    if (!quota || !period || *period == 0 || *quota == 0) return std::nullopt;
    // Rounded up: "150000 100000" gives 2, and "50000 100000" gives 1.
    return static_cast<unsigned>((*quota + *period - 1) / *period);
}

unsigned available_processors() {
    const unsigned affinity = affinity_processors();
    const auto quota = cgroup_quota();
    if (affinity == 0) return quota.value_or(0);
    // Affinity 8 with quota 2 gives 2; an unknown affinity yields the quota, or 0 when neither is
    // known.
    return quota && *quota < affinity ? *quota : affinity;
}
