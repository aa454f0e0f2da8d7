/*
 * Tests how an output path is chosen for each converted image and how names are cleaned and
 * compared. resolve_output_path takes a NamingRequest holding the input, its root, the target
 * extension, the Settings and a NameBook shared across the batch. It returns a path, an empty
 * optional for a skip, or an error text. The helpers build Settings that differ only in their
 * output fields, wrap one call in a fresh NameBook whose reserved set is copied in and back out,
 * and turn each result into one comparable string. sanitize_file_name and path_key are also
 * checked directly.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "app/naming.h"
#include "app/settings.h"
#include "support.h"
#include "util/text.h"

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::WorkingDirectory;
using test_support::write_file;

namespace {

// Starts from default_settings so every field not named here keeps its default; with only a mode
// given, the name comes from "{name}{suffix}", conflicts are renamed and the directory structure
// is kept.
Settings output_settings(std::string mode, std::string dir = {}, std::string templ = "{name}{suffix}",
                         std::string conflict = "rename", bool keep_structure = true) {
    Settings s = default_settings();
    s.output.mode = std::move(mode);
    s.output.dir = std::move(dir);
    s.output.template_ = std::move(templ);
    s.output.conflict = std::move(conflict);
    s.output.keepStructure = keep_structure;
    return s;
}

// One naming call in a batch whose only input is `input` and whose reserved keys are `reserved`.
std::expected<std::optional<fs::path>, std::string> resolve(const fs::path& input, const fs::path& root,
                                                            const std::string& ext, const Settings& settings,
                                                            std::set<std::string>& reserved,
                                                            std::uint64_t index = 1, std::uint32_t width = 0,
                                                            std::uint32_t height = 0) {
    // The book is new on every call and lists only this input as the batch, so the caller's set is
    // the only state carried between calls. Seeding it here and copying it back at the end makes
    // successive calls with one set behave like one batch, while the inputs of that batch stay
    // just the current input.
    NameBook book = new_name_book({input});
    book.reserved = reserved;
    auto result = resolve_output_path(NamingRequest{.input_path = input,
                                                    .root = root,
                                                    .ext = ext,
                                                    .settings = settings,
                                                    .book = book,
                                                    .index = index,
                                                    .width = width,
                                                    .height = height});
    // The set is copied back after a skip or an error too, so tests can check that such calls
    // reserved nothing.
    reserved = book.reserved;
    return result;
}

// The returned path, or a marker text when the call skipped or failed.
std::string resolved_text(const std::expected<std::optional<fs::path>, std::string>& result) {
    // The "error: " prefix keeps a failure from ever comparing equal to an expected path.
    if (!result) return "error: " + result.error();
    if (!*result) return "<skip>";
    // native() keeps the spelling exactly, so a leading "./" or a doubled separator in a result
    // would show up in the comparison.
    return (*result)->native();
}

// Today's local date as eight digits in year, month, day order, the form the {DATE} key is checked
// against.
std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    char buffer[16];
    // strftime returns the number of characters it wrote, so the string holds exactly the digits
    // and no terminator; 16 bytes leave room for 8 digits plus the null.
    return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y%m%d", &local));
}

}  // namespace

// Relative inputs resolve against the temporary working directory, so outputs such as
// "./a_min.webp" land inside it.
TEST(NamingDirectory, ChoosesTheOutputDirectory) {
    TempDir tmp;
    WorkingDirectory cwd(tmp.path());
    struct Case {
        const char* input;
        const char* root;
        const char* ext;
        const char* mode;
        const char* dir;
        bool keep_structure;
        const char* expected;
    };
    // Under "same", and under any mode that is not "custom" such as "other", the output sits
    // beside the input, and a bare file name gets "." as its directory. Under "custom" with a
    // directory, the input's directory below root is appended when keep_structure is set:
    // "album/x/y/a.png" with root "album" gives "out/x/y". An empty dir makes "custom" fall back
    // to the input's own directory.
    const Case cases[] = {
        {"a.jpg", "", "webp", "same", "", true, "./a_min.webp"},
        {"a.jpg", "", "webp", "custom", "out", true, "out/a_min.webp"},
        {"album/x/y/a.png", "album", "png", "custom", "out", true, "out/x/y/a_min.png"},
        {"album/x/y/a.png", "album", "png", "custom", "out", false, "out/a_min.png"},
        {"album/x/y/a.png", "album", "png", "custom", "", true, "album/x/y/a_min.png"},
        {"album/x/y/a.png", "album", "png", "same", "out", true, "album/x/y/a_min.png"},
        {"album/x/y/a.png", "album", "png", "other", "out", true, "album/x/y/a_min.png"},
        // Whole components only: "album" is not a prefix of "albums/x".
        {"albums/x/a.png", "album", "png", "custom", "out", true, "out/a_min.png"},
        // Repeated and trailing separators and inner "." do not count; a leading "." does.
        {"album//x/./y/a.png", "album/", "png", "custom", "out", true, "out/x/y/a_min.png"},
        {"./album/x/a.png", "./album", "png", "custom", "out", true, "out/x/a_min.png"},
        {"album/x/a.png", "./album", "png", "custom", "out", true, "out/a_min.png"},
        // A first remaining ".." adds nothing; nothing remaining adds nothing.
        {"album/../b/a.png", "album", "png", "custom", "out", true, "out/a_min.png"},
        {"album/a.png", "album", "png", "custom", "out", true, "out/a_min.png"},
        {"a.png", "", "png", "custom", "out/", true, "out/a_min.png"},
        // An empty base before an absolute parent never leaves the output directory.
        {"/abs/x/a.png", "", "png", "custom", "out", true, "out/abs/x/a_min.png"},
        {"/a.jpg", "", "webp", "same", "", true, "/a_min.webp"},
        {"x//a.jpg", "x", "webp", "same", "", true, "x/a_min.webp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " root=" + c.root + " mode=" + c.mode + " dir=" + c.dir);
        const Settings s = output_settings(c.mode, c.dir, "{name}{suffix}", "rename", c.keep_structure);
        std::set<std::string> reserved;
        const auto result = resolve(c.input, c.root, c.ext, s, reserved);
        EXPECT_EQ(resolved_text(result), c.expected);
        // Stops this case before the dereference on the next line when the call failed or skipped.
        ASSERT_TRUE(result && *result);
        // A successful call reserves exactly one key, the path_key of the path it returned.
        EXPECT_EQ(reserved, std::set<std::string>{path_key(**result)});
    }
}

TEST(NamingTemplate, ExpandsKeysAndCleansTheName) {
    TempDir tmp;
    WorkingDirectory cwd(tmp.path());
    struct Case {
        const char* input;
        const char* templ;
        std::uint64_t index;
        std::uint32_t width, height;
        const char* expected;
    };
    // Keys match in any letter case. {index} is padded to three digits but never cut, so 1000
    // stays four digits. {width} and {height} expand to nothing when zero. {format} is the target
    // extension and {ext} is the input's own extension in lower case. A name that cleans down to
    // nothing becomes "image". Device names get a "_" prefix. Braces that do not form a known key
    // stay as typed.
    const Case cases[] = {
        {"photo.png", "{name}{suffix}", 1, 0, 0, "./photo_min.jpg"},
        {"photo.png", "{NAME}-{Index}", 3, 0, 0, "./photo-003.jpg"},
        {"photo.png", "{index}", 42, 0, 0, "./042.jpg"},
        {"photo.png", "{index}", 1000, 0, 0, "./1000.jpg"},
        {"photo.png", "{width}x{height}", 1, 0, 0, "./x.jpg"},
        {"photo.png", "{width}x{HEIGHT}", 1, 640, 480, "./640x480.jpg"},
        {"photo.png", "{format}", 1, 0, 0, "./jpg.jpg"},
        {"photo.png", "{ext}", 1, 0, 0, "./png.jpg"},
        {"photo.JPEG", "{ext}", 1, 0, 0, "./jpeg.jpg"},
        {"photo.png", "...", 1, 0, 0, "./image.jpg"},
        {"photo.png", " . ", 1, 0, 0, "./image.jpg"},
        {"photo.png", "{nokey", 1, 0, 0, "./{nokey.jpg"},
        {"photo.png", "CON", 1, 0, 0, "./_CON.jpg"},
        {"photo.png", "{x}", 1, 0, 0, "./{x}.jpg"},
        {"photo.png", "{ name }", 1, 0, 0, "./{ name }.jpg"},
        {"photo.png", "{}", 1, 0, 0, "./{}.jpg"},
        {"photo.png", "{a{name}", 1, 0, 0, "./{aphoto.jpg"},
        {"photo.png", "}{suffix}{", 1, 0, 0, "./}_min{.jpg"},
        // The step around the extension, input photo.PNG.
        {"photo.PNG", "{name}.jpg", 1, 0, 0, "./photo.jpg"},
        {"photo.PNG", "{name}.JPG", 1, 0, 0, "./photo.jpg"},
        {"photo.PNG", "a.jpg.jpg", 1, 0, 0, "./a.jpg"},
        {"photo.PNG", "a..jpg", 1, 0, 0, "./a.jpg"},
        {"photo.PNG", ".jpg", 1, 0, 0, "./image.jpg"},
        {"photo.PNG", "con", 1, 0, 0, "./_con.jpg"},
        {"photo.PNG", "con.jpg", 1, 0, 0, "./_con.jpg"},
        {"photo.PNG", "{name}/{suffix}", 1, 0, 0, "./photo_min.jpg"},
        // The input stem.
        {"a.b.c", "{name}", 1, 0, 0, "./a.b.jpg"},
        {".hidden", "{name}", 1, 0, 0, "./.hidden.jpg"},
        {"photo.", "{name}x", 1, 0, 0, "./photox.jpg"},
        {"x/..", "{name}", 1, 0, 0, "x/image.jpg"},
    };
    // Each case uses mode "same", no root and target "jpg", so only the file name part varies.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " template=" + c.templ);
        const Settings s = output_settings("same", "", c.templ);
        std::set<std::string> reserved;
        EXPECT_EQ(resolved_text(resolve(c.input, "", "jpg", s, reserved, c.index, c.width, c.height)), c.expected);
    }
}

TEST(NamingTemplate, DateIsTheLocalDateOfEachCall) {
    TempDir tmp;
    WorkingDirectory cwd(tmp.path());
    const Settings s = output_settings("same", "", "{DATE}");
    std::set<std::string> reserved;
    // Reading the date before and after the call lets the test pass even when the call crosses
    // midnight.
    const std::string before = today();
    const std::string got = resolved_text(resolve("photo.png", "", "jpg", s, reserved));
    const std::string after = today();
    // The length check makes sure there are eight characters between "./" and ".jpg" before substr
    // reads them.
    ASSERT_EQ(got.size(), std::string("./20240101.jpg").size()) << got;
    const std::string digits = got.substr(2, 8);
    EXPECT_TRUE(digits == before || digits == after) << got;
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos);
}

// The template "{name}" with extension "jpg" names the input file itself, so every policy numbers
// the output instead of skipping or replacing the input.
TEST(NamingConflict, InputItselfIsNeverTheOutput) {
    TempDir tmp;
    // Both spellings exist on disk, so each input can be checked against its own exact spelling.
    write_file(tmp / "photo.jpg", "x");
    write_file(tmp / "Photo.JPG", "x");
    for (const char* policy : {"rename", "skip", "overwrite"}) {
        SCOPED_TRACE(policy);
        const Settings s = output_settings("same", "", "{name}", policy);
        std::set<std::string> reserved;
        EXPECT_EQ(resolved_text(resolve(tmp / "photo.jpg", tmp.path(), "jpg", s, reserved)),
                  (tmp / "photo (1).jpg").native());
        EXPECT_EQ(reserved, std::set<std::string>{path_key(tmp / "photo (1).jpg")});
        // Keys ignore letter case: Photo.JPG maps onto itself too.
        std::set<std::string> other;
        // The output keeps the spelling of the input stem, "Photo", while the extension comes from
        // the ext argument, "jpg".
        EXPECT_EQ(resolved_text(resolve(tmp / "Photo.JPG", tmp.path(), "jpg", s, other)),
                  (tmp / "Photo (1).jpg").native());
    }
    // A numbered file that an earlier run left is replaced under "overwrite", so that the run made
    // again gives the same names; the other policies go on to the next free number.
    write_file(tmp / "photo (1).jpg", "x");
    // "skip" does not skip here: the unnumbered name is the input itself, and the existing "photo
    // (1).jpg" only moves it on to the next number.
    for (const auto& [policy, expected] : {std::pair{"overwrite", "photo (1).jpg"}, std::pair{"rename", "photo (2).jpg"},
                                           std::pair{"skip", "photo (2).jpg"}}) {
        SCOPED_TRACE(policy);
        const Settings s = output_settings("same", "", "{name}", policy);
        std::set<std::string> reserved;
        EXPECT_EQ(resolved_text(resolve(tmp / "photo.jpg", tmp.path(), "jpg", s, reserved)), (tmp / expected).native());
    }
}

TEST(NamingConflict, PoliciesAgainstDiskAndReservedNames) {
    TempDir tmp;
    const fs::path a_png = tmp / "a.png", a_jpg = tmp / "a.jpg";
    // The unnumbered and first numbered output names shared by all the blocks below.
    const std::string first = (tmp / "a_min.webp").native(), second = (tmp / "a_min (1).webp").native();

    {
        // Both calls share one reserved set, as two inputs of one batch do, so the second input to
        // want "a_min.webp" gets "(1)" and both keys stay reserved.
        SCOPED_TRACE("two inputs, one name, nothing written yet");
        const Settings s = output_settings("same");
        std::set<std::string> reserved;
        EXPECT_EQ(resolved_text(resolve(a_png, tmp.path(), "webp", s, reserved)), first);
        EXPECT_EQ(resolved_text(resolve(a_jpg, tmp.path(), "webp", s, reserved)), second);
        EXPECT_EQ(reserved, (std::set<std::string>{path_key(first), path_key(second)}));
    }
    {
        SCOPED_TRACE("skip, name only reserved");
        const Settings s = output_settings("same", "", "{name}{suffix}", "skip");
        // "skip" skips only for a file on disk; a name merely reserved in the batch is numbered
        // instead.
        std::set<std::string> reserved{path_key(first)};
        EXPECT_EQ(resolved_text(resolve(a_jpg, tmp.path(), "webp", s, reserved)), second);
    }
    {
        SCOPED_TRACE("overwrite, name reserved by another file of the batch");
        const Settings s = output_settings("same", "", "{name}{suffix}", "overwrite");
        std::set<std::string> reserved;
        EXPECT_EQ(resolved_text(resolve(a_png, tmp.path(), "webp", s, reserved)), first);
        // "overwrite" never replaces a name that another file of the batch has reserved.
        EXPECT_EQ(resolved_text(resolve(a_jpg, tmp.path(), "webp", s, reserved)), second);
    }

    // From here on the unnumbered name exists on disk, and each block starts with an empty
    // reserved set.
    write_file(first, "old");
    {
        SCOPED_TRACE("skip, name exists");
        const Settings s = output_settings("same", "", "{name}{suffix}", "skip");
        std::set<std::string> reserved;
        // A skipped call returns no path and reserves nothing.
        EXPECT_EQ(resolved_text(resolve(a_png, tmp.path(), "webp", s, reserved)), "<skip>");
        EXPECT_TRUE(reserved.empty());
    }
    {
        SCOPED_TRACE("overwrite, name exists and is free in the batch");
        const Settings s = output_settings("same", "", "{name}{suffix}", "overwrite");
        std::set<std::string> reserved;
        // With the name free in the batch, "overwrite" reuses the existing file's name and
        // reserves it.
        EXPECT_EQ(resolved_text(resolve(a_png, tmp.path(), "webp", s, reserved)), first);
        EXPECT_EQ(reserved, std::set<std::string>{path_key(first)});
    }
    {
        SCOPED_TRACE("rename, name exists");
        const Settings s = output_settings("same");
        std::set<std::string> reserved;
        EXPECT_EQ(resolved_text(resolve(a_png, tmp.path(), "webp", s, reserved)), second);
    }
}

// A dangling link occupies its name too: nothing can be published there without replacing it.
TEST(NamingConflict, DirectoryAndDanglingLinkCountAsExisting) {
    TempDir tmp;
    // A directory and a symlink to a path that does not exist each take one of the two wanted
    // names.
    fs::create_directory(tmp / "a_min.webp");
    fs::create_symlink(tmp / "nowhere", tmp / "b_min.webp");
    for (const char* policy : {"rename", "skip", "overwrite"}) {
        SCOPED_TRACE(policy);
        const Settings s = output_settings("same", "", "{name}{suffix}", policy);
        std::set<std::string> reserved;
        const std::string a = resolved_text(resolve(tmp / "a.png", tmp.path(), "webp", s, reserved));
        const std::string b = resolved_text(resolve(tmp / "b.png", tmp.path(), "webp", s, reserved));
        if (std::string(policy) == "skip") {
            EXPECT_EQ(a, "<skip>");
            EXPECT_EQ(b, "<skip>");
        } else if (std::string(policy) == "rename") {
            EXPECT_EQ(a, (tmp / "a_min (1).webp").native());
            EXPECT_EQ(b, (tmp / "b_min (1).webp").native());
        } else {
            // Under "overwrite" only b's result is checked.
            EXPECT_EQ(b, (tmp / "b_min.webp").native());  // the link itself is replaced, not what it names
        }
    }
}

TEST(NamingConflict, ExhaustedNamesAreAnErrorAndReserveNothing) {
    TempDir tmp;
    // Every candidate name is reserved: the unnumbered name and each counter from 1 through
    // RENAME_MAX_NUMBER.
    std::set<std::string> all_taken{path_key(tmp / "a_min.webp")};
    for (unsigned n = 1; n <= RENAME_MAX_NUMBER; ++n) {
        all_taken.insert(path_key(tmp / ("a_min (" + std::to_string(n) + ").webp")));
    }
    for (const char* policy : {"rename", "overwrite", "skip"}) {
        SCOPED_TRACE(policy);
        const Settings s = output_settings("same", "", "{name}{suffix}", policy);
        std::set<std::string> reserved = all_taken;
        const auto result = resolve(tmp / "a.png", tmp.path(), "webp", s, reserved);
        // The names are only reserved, not on disk, so "skip" numbers like the other policies and
        // then finds nothing free.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), MSG_NAMES_EXHAUSTED);
        // A failed call leaves the reserved set exactly as it found it.
        EXPECT_EQ(reserved, all_taken);

        // The last counter is still tried.
        reserved.erase(path_key(tmp / "a_min (9999).webp"));
        EXPECT_EQ(resolved_text(resolve(tmp / "a.png", tmp.path(), "webp", s, reserved)),
                  (tmp / "a_min (9999).webp").native());
        // The winning key is added back, so the set again equals all_taken.
        EXPECT_EQ(reserved, all_taken);
    }
}

TEST(NamingConflict, InputReachedThroughAnotherPathIsTheInput) {
    TempDir tmp;
    fs::create_directories(tmp / "in");
    fs::create_directories(tmp / "out");
    write_file(tmp / "in" / "photo.jpg", "original");
    // out/photo.jpg is a symlink to the input, so the candidate name reaches the input file
    // through another path.
    fs::create_symlink(tmp / "in" / "photo.jpg", tmp / "out" / "photo.jpg");
    for (const char* policy : {"overwrite", "skip"}) {
        SCOPED_TRACE(std::string("symlink to the input, ") + policy);
        const Settings s = output_settings("custom", (tmp / "out").native(), "{name}", policy);
        std::set<std::string> reserved;
        EXPECT_EQ(resolved_text(resolve(tmp / "in" / "photo.jpg", tmp / "in", "jpg", s, reserved)),
                  (tmp / "out" / "photo (1).jpg").native());
    }
    {
        SCOPED_TRACE("absolute path to a relative input, overwrite");
        // The input is given as a relative "photo.jpg" while the output directory is the same
        // directory spelled as an absolute path.
        WorkingDirectory cwd(tmp / "in");
        const Settings s = output_settings("custom", (tmp / "in").native(), "{name}", "overwrite");
        std::set<std::string> reserved;
        EXPECT_EQ(resolved_text(resolve("photo.jpg", "", "jpg", s, reserved)),
                  (tmp / "in" / "photo (1).jpg").native());
    }
}

// No output may take the name of any input of the batch, whatever the policy: by its path key, or
// through another name of the same file (a hard link).
TEST(NamingConflict, NoInputOfTheBatchIsEverAnOutput) {
    TempDir tmp;
    fs::create_directories(tmp / "in");
    fs::create_directories(tmp / "out");
    // "a_min.png" and "a_min (1).png" are the first two names a.png would want, and they are
    // themselves inputs of the batch.
    for (const char* name : {"a.png", "a_min.png", "a_min (1).png", "b.png", "c.png"}) write_file(tmp / "in" / name, "x");
    // out/b_min.png is b.png's first choice in "out", but it is the same file as the input c.png.
    fs::create_hard_link(tmp / "in" / "c.png", tmp / "out" / "b_min.png");  // the same file as the input c.png
    const std::vector<fs::path> inputs = {tmp / "in" / "a.png", tmp / "in" / "a_min.png", tmp / "in" / "a_min (1).png",
                                          tmp / "in" / "b.png", tmp / "in" / "c.png"};
    struct Case {
        const char* policy;
        const char* dir;
        std::string a, b;  // the names a.png and b.png get
    };
    // Into "in", a.png passes over the two inputs to "(2)", except that "skip" skips because
    // "a_min.png" exists on disk. Into "out", "b_min.png" is the hard link to c.png, so b.png is
    // numbered to "(1)" or skipped. Every other name is free.
    const Case cases[] = {
        {"overwrite", "in", (tmp / "in" / "a_min (2).png").native(), (tmp / "in" / "b_min.png").native()},
        {"overwrite", "out", (tmp / "out" / "a_min.png").native(), (tmp / "out" / "b_min (1).png").native()},
        {"rename", "in", (tmp / "in" / "a_min (2).png").native(), (tmp / "in" / "b_min.png").native()},
        {"rename", "out", (tmp / "out" / "a_min.png").native(), (tmp / "out" / "b_min (1).png").native()},
        {"skip", "in", "<skip>", (tmp / "in" / "b_min.png").native()},
        {"skip", "out", (tmp / "out" / "a_min.png").native(), "<skip>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.policy) + " into " + c.dir);
        const Settings s = output_settings("custom", (tmp / c.dir).native(), "{name}{suffix}", c.policy);
        // Unlike resolve(), one book lists all five inputs and is shared by both calls of this
        // case.
        NameBook book = new_name_book(inputs);
        // Captures book by reference, so the call for b.png sees what a.png reserved.
        const auto name = [&](const char* input) {
            return resolved_text(resolve_output_path(NamingRequest{.input_path = tmp / "in" / input,
                                                                   .root = tmp / "in",
                                                                   .ext = "png",
                                                                   .settings = s,
                                                                   .book = book}));
        };
        EXPECT_EQ(name("a.png"), c.a);
        EXPECT_EQ(name("b.png"), c.b);
    }
}

// Many files that want one name get the numbers one after the other, each once; numbers that are
// taken on disk are passed over, except under "overwrite", which replaces what an earlier run left.
TEST(NamingConflict, FilesWantingOneNameGetEveryNumberOnceInOrder) {
    for (const char* policy : {"rename", "overwrite"}) {
        SCOPED_TRACE(policy);
        TempDir tmp;
        fs::create_directories(tmp / "out");
        write_file(tmp / "out" / "x (3).png", "left by an earlier run");
        write_file(tmp / "out" / "x (7).png", "left by an earlier run");
        // The fixed template "x" with keep_structure off sends all 40 inputs, each in its own
        // directory, to the same "out/x.png".
        const Settings s = output_settings("custom", (tmp / "out").native(), "x", policy, false);
        std::vector<fs::path> inputs;
        for (int i = 0; i < 40; ++i) inputs.push_back(tmp / ("d" + std::to_string(i)) / "photo.png");
        NameBook book = new_name_book(inputs);
        // Expected names: "x.png" first, then 1, 2 and so on until there are 40. Under "rename", 3
        // and 7 are left out because files of those names exist, so the list ends at "x (41).png".
        std::vector<std::string> expected = {(tmp / "out" / "x.png").native()};
        for (int n = 1; static_cast<int>(expected.size()) < 40; ++n) {
            if (std::string(policy) == "rename" && (n == 3 || n == 7)) continue;
            expected.push_back((tmp / "out" / ("x (" + std::to_string(n) + ").png")).native());
        }
        std::vector<std::string> names;
        for (const fs::path& input : inputs) {
            names.push_back(resolved_text(resolve_output_path(
                NamingRequest{.input_path = input, .root = input.parent_path(), .ext = "png", .settings = s, .book = book})));
            // A name of another stem in between keeps its own count.
            EXPECT_EQ(resolved_text(resolve_output_path(NamingRequest{
                          .input_path = input, .root = input.parent_path(), .ext = "webp", .settings = s, .book = book})),
                      names.size() == 1 ? (tmp / "out" / "x.webp").native()
                                        : (tmp / "out" / ("x (" + std::to_string(names.size() - 1) + ").webp")).native());
        }
        EXPECT_EQ(names, expected);
    }
}

// A number passed over because a file of one spelling exists is still free for a name that differs
// only in letter case; a number handed out is taken for every spelling.
TEST(NamingConflict, NamesDifferingOnlyInCaseEachCountFromTheirFirstFreeNumber) {
    TempDir tmp;
    fs::create_directories(tmp / "out");
    // Only the lower-case spelling "photo_min (1).webp" exists on disk.
    write_file(tmp / "out" / "photo_min (1).webp", "left by an earlier run");
    const Settings s = output_settings("custom", (tmp / "out").native(), "{name}{suffix}", "rename", false);
    // Reservations ignore case but the disk check matches the exact spelling. "photo" finds the
    // base name reserved and "(1)" on disk, so it gets "(2)". "PHOTO" gets "(1)" because no file
    // of its spelling exists. "pHoto" then finds 1 and 2 reserved and gets "(3)".
    const std::vector<std::pair<std::string, std::string>> files = {
        {"A/Photo.png", "Photo_min.webp"},      {"B/photo.png", "photo_min (2).webp"},
        {"C/PHOTO.png", "PHOTO_min (1).webp"},  {"D/pHoto.png", "pHoto_min (3).webp"},
        {"E/photo.png", "photo_min (4).webp"},  {"F/PHOTO.png", "PHOTO_min (5).webp"},
    };
    std::vector<fs::path> inputs;
    for (const auto& file : files) inputs.push_back(tmp / file.first);
    NameBook book = new_name_book(inputs);
    for (std::size_t k = 0; k < files.size(); ++k) {
        SCOPED_TRACE(files[k].first);
        EXPECT_EQ(resolved_text(resolve_output_path(NamingRequest{
                      .input_path = inputs[k], .root = inputs[k].parent_path(), .ext = "webp", .settings = s, .book = book})),
                  (tmp / "out" / files[k].second).native());
    }
}

TEST(NamingConflict, NonUtf8NameKeepsDirectoryBytes) {
    TempDir tmp;
    // The directory name holds the byte 0xFF, which is not valid UTF-8.
    const fs::path dir = tmp / "d\xFFir";
    fs::create_directories(dir);
    const Settings s = output_settings("same");
    std::set<std::string> reserved;
    const auto result = resolve(dir / "ph\xFFoto.png", dir, "jpg", s, reserved);
    // The bad byte in the file name becomes U+FFFD, three bytes in UTF-8, while the directory
    // keeps its raw byte.
    EXPECT_EQ(resolved_text(result), (dir / "ph\xEF\xBF\xBDoto_min.jpg").native());
    ASSERT_TRUE(result && *result);
    EXPECT_TRUE(is_valid_utf8((*result)->filename().native()));
}

TEST(NamingSanitize, CleansAnyText) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // 200 copies of a character that takes three bytes in UTF-8, so 600 bytes in all.
    const std::string cjk200 = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "岚";
        return s;
    }();
    // Forbidden characters and control characters are removed. Runs of whitespace, Unicode spaces
    // included, become one space, and the ends are trimmed. Trailing dots and spaces are dropped.
    // A whole name equal to a device name in any case gets "_", but not once an extension or
    // another digit follows. DEL is kept. Empty text gives "image". The length limit is 180
    // characters, applied after trimming, so "a…a b" keeps its trailing space.
    const Case cases[] = {
        {"a:b*c?.txt", "abc.txt"},
        {"\"<x>|y\\z/w", "xyzw"},
        {"  two   words  ", "two words"},
        {"name. ", "name"},
        {"photo. . .", "photo"},
        {"nul", "_nul"},
        {"CON", "_CON"},
        {"Lpt3", "_Lpt3"},
        {"NUL.png", "NUL.png"},
        {"com0", "com0"},
        {"lpt10", "lpt10"},
        {"console", "console"},
        {"x\ty", "xy"},
        {"x\ny\r", "xy"},
        {"a \x01 b", "a b"},
        {"two\u3000words", "two words"},
        {"a\u00A0\u2003b\u0085", "a b"},
        {"\x7F", "\x7F"},
        {"", "image"},
        {" \t. ", "image"},
        {"ab\xFF", "ab\xEF\xBF\xBD"},
        {cjk200, utf8_prefix(cjk200, 180)},
        {std::string(181, 'a'), std::string(180, 'a')},
        {std::string(179, 'a') + " b", std::string(179, 'a') + " "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sanitize_file_name(c.text), c.expected);
    }
    // 180 characters of three bytes each make 540 bytes, so the limit counts characters, not
    // bytes.
    EXPECT_EQ(sanitize_file_name(cjk200).size(), 540u);
}

TEST(NamingPathKey, IsLexicalAndCaseFolded) {
    struct Case {
        std::string path;
        std::string expected;
    };
    // Keys are built lexically: "." and repeated separators go away, ".." removes the component
    // before it, and a ".." with nothing before it is dropped, at the root as well. A trailing
    // separator is removed. ASCII letters are lower-cased while "É" stays as it is.
    const Case cases[] = {
        {"a/./b/../C.JPG", "a/c.jpg"},
        {"/..", "/"},
        {"../a.jpg", "a.jpg"},
        {"../../x/../A.jpg", "a.jpg"},
        {"./Photos/../IMG_1.JPG", "img_1.jpg"},
        {"/x/./y//Z.png", "/x/y/z.png"},
        {"dir/", "dir"},
        {"ÉA/b", "Éa/b"},
        {"A\xFF.PNG", "a\xFF.png"},  // bytes that are not UTF-8 stay as they are
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_key(c.path), c.expected);
    }
    // Names that differ only in such bytes are two files, not one.
    EXPECT_NE(path_key("a\xFF.png"), path_key("a\xFE.png"));
    // A leading "./" does not change the key.
    EXPECT_EQ(path_key("a.jpg"), path_key("./a.jpg"));
    // Keys are not made absolute, so a relative path and an absolute path ending the same way
    // still differ.
    EXPECT_NE(path_key("/tmp/a.jpg"), path_key("a.jpg"));
}
