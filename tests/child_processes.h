// Child processes in tests: stand-ins for the real ones (the test program's entry runs them), and
// a look at which children a process has.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <sys/prctl.h>
#include <unistd.h>

#include "dec/svg.h"
#include "support.h"
#include "util/subprocess.h"

namespace test_support {

/// argv[0] of a stand-in SVG renderer: it begins as a renderer does, then never answers.
inline constexpr std::string_view STALLING_RENDERER_NAME = "kestrin-tests stalling-svg-renderer";

/// The name (/proc/PID/comm) a stalling renderer takes once it has begun as a renderer does.
inline constexpr std::string_view STALLING_RENDERER_BEGUN = "stalling";

/// argv[0] of a process that hands a document to a stalling renderer and waits on it for an hour.
inline constexpr std::string_view STALLED_PARENT_NAME = "kestrin-tests stalled-svg-parent";

/// Renderers that stall, waited on for `deadline`.
inline SvgRendererSetup stalling_renderers(std::chrono::milliseconds deadline) {
    SvgRendererSetup setup;
    setup.name = std::string(STALLING_RENDERER_NAME);
    setup.deadline = deadline;
    return setup;
}

/// Runs the role that the arguments name; its exit status then, nothing for any other arguments.
inline std::optional<int> run_child_role(int argc, char** argv) {
    if (argc == 2 && argv[0] == STALLING_RENDERER_NAME) {
        const std::string_view text = argv[1];
        pid_t parent = 0;
        std::from_chars(text.data(), text.data() + text.size(), parent);
        if (!begin_child_process(parent)) return 1;
        ::prctl(PR_SET_NAME, STALLING_RENDERER_BEGUN.data());
        for (;;) ::pause();
    }
    if (argc == 1 && argv[0] == STALLED_PARENT_NAME) {
        SvgRenderers renderers(stalling_renderers(std::chrono::hours(1)));
        const std::string_view document = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
        (void)renderers.decode({reinterpret_cast<const std::uint8_t*>(document.data()), document.size()}, true);
        return 0;
    }
    return std::nullopt;
}

/// The running processes whose parent is `parent` and whose argv[0] is `name`.
inline std::set<pid_t> children_named(pid_t parent, std::string_view name) {
    std::set<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid_text = entry.path().filename();
        if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = read_file(entry.path() / "stat");
        const std::size_t after_name = stat.rfind(')');  // the command name may hold anything
        if (after_name == std::string::npos) continue;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + after_name + 1, " %*c %d", &ppid) != 1 || ppid != parent) continue;
        const std::string cmdline = read_file(entry.path() / "cmdline");
        if (std::string_view(cmdline.c_str()) == name) children.insert(std::stoi(pid_text));
    }
    return children;
}

}  // namespace test_support
