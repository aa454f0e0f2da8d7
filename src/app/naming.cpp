#include "app/naming.h"

#include <array>
#include <ctime>
#include <vector>

#include <sys/stat.h>

#include "util/paths.h"
#include "util/text.h"

namespace fs = std::filesystem;

namespace {

// One component of a path as the platform splits it: repeated and trailing separators do not
// count, and "." counts only at the very start of a relative path.
struct Component {
    enum Kind { Root, Current, Parent, Normal };
    Kind kind;
    std::string_view text;
    std::size_t end;  // byte offset just past the component in the path
};

std::vector<Component> split_components(std::string_view path) {
    std::vector<Component> out;
    std::size_t i = 0;
    if (!path.empty() && path[0] == '/') {
        out.push_back({Component::Root, path.substr(0, 1), 1});
        while (i < path.size() && path[i] == '/') ++i;
    }
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        const std::string_view piece = path.substr(i, j - i);
        if (piece == ".") {
            if (i == 0) out.push_back({Component::Current, piece, j});
        } else if (piece == "..") {
            out.push_back({Component::Parent, piece, j});
        } else if (!piece.empty()) {
            out.push_back({Component::Normal, piece, j});
        }
        i = j + 1;
    }
    return out;
}

bool same_component(const Component& a, const Component& b) { return a.kind == b.kind && a.text == b.text; }

// Something occupies the name: a file, a directory, or a link (a dangling one too, since nothing
// can be published under its name without replacing it).
bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Both paths exist and name the same file (device and inode, links followed).
bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool is_existing_directory(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The path reaches one of the batch's inputs: by its key, or through another path to the same file
// (absolute, link, hard link).
bool is_batch_input(const NameBook& book, const fs::path& path, const std::string& key) {
    if (book.input_keys.contains(key)) return true;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && book.input_files.contains({st.st_dev, st.st_ino});
}

bool ends_with_extension(std::string_view name, std::string_view ext) {
    const std::string lower = ascii_lower(name);
    return lower.size() >= ext.size() + 1 && lower.ends_with(ext) && lower[lower.size() - ext.size() - 1] == '.';
}

bool is_removed_character(char32_t c) {
    constexpr std::string_view removed = "\"*/:<>?\\|";
    return c < 0x20 || (c < 0x80 && removed.find(static_cast<char>(c)) != std::string_view::npos);
}

bool is_device_name(std::string_view text) {
    static constexpr std::array<std::string_view, 4> plain = {"con", "prn", "aux", "nul"};
    const std::string lower = ascii_lower(text);
    for (const auto name : plain) {
        if (lower == name) return true;
    }
    return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
           lower[3] <= '9';
}

std::string local_date() {
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    char buffer[16] = {};
    if (::localtime_r(&now, &local) == nullptr) return {};
    const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%d", &local);
    return std::string(buffer, n);
}

std::string padded_index(std::uint64_t index) {
    std::string digits = std::to_string(index);
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    return digits;
}

std::string dimension_text(std::uint32_t value) { return value == 0 ? std::string() : std::to_string(value); }

struct TemplateKey {
    std::string_view name;
    std::string value;
};

// Replaces each "{key}" whose key, ASCII lower-cased, is one of `keys`; everything else is copied.
std::string expand_template(std::string_view text, const std::array<TemplateKey, 8>& keys) {
    std::string out;
    out.reserve(text.size() + 32);
    std::size_t i = 0;
    while (i < text.size()) {
        const char ch = text[i];
        if (ch == '{' && i + 1 < text.size()) {
            const std::size_t close = text.find('}', i + 1);
            if (close != std::string_view::npos) {
                const std::string key = ascii_lower(text.substr(i + 1, close - i - 1));
                const TemplateKey* match = nullptr;
                for (const auto& k : keys) {
                    if (k.name == key) match = &k;
                }
                if (match != nullptr) {
                    out += match->value;
                    i = close + 1;
                    continue;
                }
            }
        }
        out += ch;
        ++i;
    }
    return out;
}

// The input's stem: its last component before the final "." (whole when the only "." leads);
// "image" when the last component is not a name.
std::string input_stem(const std::vector<Component>& components) {
    if (components.empty() || components.back().kind != Component::Normal) return "image";
    const std::string_view name = components.back().text;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return lossy_utf8(name);
    return lossy_utf8(name.substr(0, dot));
}

fs::path output_directory(const NamingRequest& request, std::string_view input,
                          const std::vector<Component>& components) {
    const OutputRule& rule = request.settings.output;
    const bool has_parent = !components.empty() && components.back().kind != Component::Root;
    if (rule.mode == "custom" && !rule.dir.empty()) {
        fs::path dir(rule.dir);
        if (!rule.keepStructure || !has_parent) return dir;
        const std::size_t parent_count = components.size() - 1;
        const auto root = split_components(request.root.native());
        if (root.size() > parent_count) return dir;
        for (std::size_t k = 0; k < root.size(); ++k) {
            if (!same_component(root[k], components[k])) return dir;
        }
        if (root.size() == parent_count || components[root.size()].kind == Component::Parent) return dir;
        for (std::size_t k = root.size(); k < parent_count; ++k) {
            // A root left over (an empty base before an absolute parent) would leave `dir`: skip it.
            if (components[k].kind != Component::Root) dir /= fs::path(std::string(components[k].text));
        }
        return dir;
    }
    if (!has_parent || components.size() == 1) return fs::path(".");
    return fs::path(std::string(input.substr(0, components[components.size() - 2].end)));
}

}  // namespace

std::string sanitize_file_name(std::string_view text) {
    const std::string valid = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
    const std::string_view source = valid;

    // Drop control and rejected characters, and fold every white-space run into one space.
    std::string out;
    out.reserve(source.size());
    bool pending_space = false;
    std::size_t pos = 0;
    while (pos < source.size()) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(source, pos);
        if (is_removed_character(c)) continue;
        if (is_unicode_white_space(c)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out += ' ';
        pending_space = false;
        out.append(source.substr(start, pos - start));
    }

    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    if (out.empty()) out = "image";
    if (is_device_name(out)) out.insert(0, 1, '_');
    if (out.size() > FILE_NAME_MAX_CHARS) out = utf8_prefix(out, FILE_NAME_MAX_CHARS);
    return out;
}

namespace {

// The path lexically normalised as path_key does it, its letters as they are.
std::string lexical_text(const fs::path& path) {
    bool absolute = false;
    std::vector<std::string_view> names;
    for (const auto& component : split_components(path.native())) {
        switch (component.kind) {
            case Component::Root: absolute = true; break;
            case Component::Current: break;
            case Component::Parent:
                if (!names.empty()) names.pop_back();
                break;
            case Component::Normal: names.push_back(component.text); break;
        }
    }
    std::string joined = absolute ? "/" : "";
    for (std::size_t k = 0; k < names.size(); ++k) {
        if (k > 0) joined += '/';
        joined += names[k];
    }
    return joined;
}

}  // namespace

std::string path_key(const fs::path& path) { return ascii_lower(lexical_text(path)); }

NameBook new_name_book(const std::vector<fs::path>& inputs) {
    NameBook book;
    for (const fs::path& input : inputs) {
        book.input_keys.insert(path_key(input));
        struct stat st {};
        if (::stat(input.c_str(), &st) == 0) book.input_files.insert({st.st_dev, st.st_ino});
    }
    return book;
}

std::expected<std::optional<fs::path>, std::string> resolve_output_path(const NamingRequest& request) {
    const OutputRule& rule = request.settings.output;
    const std::string_view input = request.input_path.native();
    const auto components = split_components(input);

    const fs::path dir = output_directory(request, input, components);
    const std::string stem = input_stem(components);

    const std::array<TemplateKey, 8> keys = {{
        {"name", stem},
        {"suffix", rule.suffix},
        {"index", padded_index(request.index)},
        {"date", local_date()},
        {"width", dimension_text(request.width)},
        {"height", dimension_text(request.height)},
        {"format", request.ext},
        {"ext", lowercase_extension(request.input_path)},
    }};
    const std::string expanded = expand_template(rule.template_, keys);

    std::string first = sanitize_file_name(expanded);
    if (ends_with_extension(first, request.ext)) first.resize(first.size() - request.ext.size() - 1);
    const std::string output_stem = sanitize_file_name(first);
    const std::string file_name =
        ends_with_extension(output_stem, request.ext) ? output_stem : output_stem + "." + request.ext;

    NameBook& book = request.book;
    const bool overwrite = rule.conflict == "overwrite";
    const fs::path candidate = dir / file_name;
    const std::string key = path_key(candidate);
    // The file's own input, reached under its key or through another path.
    const bool own_input = key == path_key(request.input_path) || same_file(candidate, request.input_path);
    const bool an_input = own_input || is_batch_input(book, candidate, key);
    const bool exists = path_exists(candidate);
    if (!an_input && !exists && !book.reserved.contains(key)) {
        book.reserved.insert(key);
        return candidate;
    }

    if (rule.conflict == "skip") {
        // An existing file keeps its name; only the input's own name goes on to a numbered one.
        if (exists && !own_input) return std::nullopt;
    } else if (overwrite) {
        // Never replace an input, nor the output of another file of this batch.
        if (!an_input && !book.reserved.contains(key)) {
            book.reserved.insert(key);
            return candidate;
        }
    }

    // Numbered names. The counter of each name remembers how far earlier files got, so that many
    // files wanting one name test each number once. It is kept per exact spelling: a number passed
    // over because a file of that spelling exists may be free for a name that differs only in
    // letter case, while a reserved number stays reserved for every spelling. Under "overwrite" a
    // numbered file left by an earlier run (neither an input nor handed out in this batch) is
    // replaced, so that a run made again gives the same files.
    const std::string counter_key = lexical_text(dir / (output_stem + "." + request.ext));
    unsigned& next = book.next_number.try_emplace(counter_key, 1).first->second;
    for (unsigned n = next; n <= RENAME_MAX_NUMBER; ++n) {
        fs::path numbered = dir / (output_stem + " (" + std::to_string(n) + ")." + request.ext);
        std::string numbered_key = path_key(numbered);
        if (book.reserved.contains(numbered_key)) continue;
        if (is_batch_input(book, numbered, numbered_key)) continue;
        if (path_exists(numbered) && (!overwrite || is_existing_directory(numbered))) continue;
        book.reserved.insert(std::move(numbered_key));
        next = n + 1;
        return numbered;
    }
    next = RENAME_MAX_NUMBER + 1;
    return std::unexpected(std::string(MSG_NAMES_EXHAUSTED));
}
