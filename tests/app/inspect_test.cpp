/*
 * Tests inspect_inputs, which turns command-line paths into numbered JobRecords. Files keep their
 * argument order, directories expand in place into their image files, and each record carries the
 * root text it came from plus a probe result. Each test builds a tree in a TempDir, often
 * switching into it with WorkingDirectory so relative spellings can be checked. It then compares
 * paths, ids, roots and probe fields with expectations derived from that tree. Ids are checked as
 * a millisecond clock reading, a dash, and a running index across the whole call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/inspect.h"
#include "support.h"

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::WorkingDirectory;

namespace {

// The default 6 x 4 size is what the width and height checks on probed copies below expect.
Bytes small_image(std::string_view format, std::uint32_t w = 6, std::uint32_t h = 4) {
    return test_support::encoded_file(test_support::gradient_image(w, h), format);
}

// The final component of a record's path text.
std::string name_of(const JobRecord& record) { return fs::path(record.path).filename().string(); }

// The names of a directory in the order the system lists them.
std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    // The order is not sorted: it is whatever readdir yields, which is the order discovery is
    // compared against.
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        // Skips the self and parent entries so only real children take part in the comparison.
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(d);
    return names;
}

// Keeps record order, so comparing two vectors checks order as well as contents.
std::vector<std::string> paths_of(const std::vector<JobRecord>& records) {
    std::vector<std::string> paths;
    for (const JobRecord& r : records) paths.push_back(r.path);
    return paths;
}

// A small album: x.png, sub/y.gif and z.png (contents need not be images).
void make_album(const fs::path& base) {
    fs::create_directories(base / "album" / "sub");
    // Each file holds one letter, so it is not a real image; the tests that use this tree look
    // only at names.
    test_support::write_file(base / "album" / "x.png", std::string("x"));
    test_support::write_file(base / "album" / "sub" / "y.gif", std::string("y"));
    test_support::write_file(base / "album" / "z.png", std::string("z"));
}

}  // namespace

TEST(InspectInputs, DiscoveryOrderAndIds) {
    TempDir dir;
    // From here on, relative arguments resolve against the temporary directory.
    WorkingDirectory cwd(dir.path());
    make_album(".");
    test_support::write_file("b.jpg", std::string("b"));
    test_support::write_file("a.jpg", std::string("a"));
    test_support::write_file("album/notes.txt", std::string("n"));

    // The sub-directory's files stand where the sub-directory stands in its parent's listing.
    for (const bool recursive : {true, false}) {
        SCOPED_TRACE(recursive);
        // b.jpg comes first and a.jpg last, as on the command line, because arguments are not
        // sorted.
        std::vector<std::string> expected{"b.jpg"};
        // notes.txt never joins the expected list, and without recursion the sub entry adds
        // nothing, so only x.png and z.png are added then.
        for (const std::string& name : listing("album")) {
            if (name == "sub" && recursive) expected.push_back("album/sub/y.gif");
            if (name == "x.png" || name == "z.png") expected.push_back("album/" + name);
        }
        expected.push_back("a.jpg");

        // The clock is read on both sides of the call so the id prefix can be bounded from below
        // and above.
        const auto before = std::chrono::system_clock::now();
        const std::vector<JobRecord> records = inspect_inputs({"b.jpg", "album", "a.jpg"}, recursive);
        const auto after = std::chrono::system_clock::now();
        ASSERT_EQ(paths_of(records), expected);

        // The prefix is everything before the first dash; with four records the ids must be
        // prefix-0 through prefix-3.
        const std::string prefix = records[0].id.substr(0, records[0].id.find('-'));
        const auto ms = [](auto t) {
            return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
        };
        EXPECT_GE(std::stoll(prefix), ms(before));
        EXPECT_LE(std::stoll(prefix), ms(after));
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].id, prefix + "-" + std::to_string(i));
            EXPECT_EQ(records[i].file, fs::path(records[i].path));
        }
        // Records from file arguments have an empty root, while records from the album take the
        // argument text as their root.
        EXPECT_EQ(records.front().root, "");
        EXPECT_EQ(records.back().root, "");
        // i runs from 1 to size minus 2, which covers only the records lying between the two file
        // arguments.
        for (std::size_t i = 1; i + 1 < records.size(); ++i) {
            EXPECT_EQ(records[i].root, "album");
            EXPECT_EQ(records[i].root_dir, fs::path("album"));
        }
    }
}

TEST(InspectInputs, RootsAsWritten) {
    TempDir dir;
    WorkingDirectory cwd(dir.path());
    make_album(".");
    test_support::write_file("photo.jpg", std::string("p"));
    const std::string absolute = (dir / "photo.jpg").string();

    // The first three spellings name one file, yet each yields its own record, and the
    // trailing-slash directory adds three more, giving 3 + 3 = 6.
    const std::vector<JobRecord> records = inspect_inputs({"photo.jpg", "./photo.jpg", absolute, "album/"}, true);
    ASSERT_EQ(records.size(), 6u);
    EXPECT_EQ(records[0].path, "photo.jpg");
    // A bare name has no directory part, so root is empty and root_dir is an empty path;
    // ./photo.jpg takes "." as its root.
    EXPECT_EQ(records[0].root, "");
    EXPECT_EQ(records[0].root_dir, fs::path());
    EXPECT_EQ(records[1].path, "./photo.jpg");
    EXPECT_EQ(records[1].root, ".");
    EXPECT_EQ(records[2].path, absolute);
    EXPECT_EQ(records[2].root, dir.path().string());
    EXPECT_EQ(records[2].root_dir, dir.path());
    // Walked records keep the trailing-slash root text and join children to it without doubling
    // the slash.
    for (std::size_t i = 3; i < 6; ++i) {
        SCOPED_TRACE(records[i].path);
        EXPECT_EQ(records[i].root, "album/");
        EXPECT_EQ(records[i].path.rfind("album/", 0), 0u);
        EXPECT_EQ(records[i].path.find("//"), std::string::npos);
    }
    const auto deep = std::find_if(records.begin(), records.end(), [](const JobRecord& r) { return name_of(r) == "y.gif"; });
    ASSERT_NE(deep, records.end());
    EXPECT_EQ(deep->path, "album/sub/y.gif");
    EXPECT_EQ(deep->root, "album/");
}

TEST(InspectInputs, LinksOnTheCommandLineAreFollowedButNotInAWalk) {
    TempDir dir;
    make_album(dir.path());
    test_support::write_file(dir / "real.png", small_image("png"));
    // linked points at album; alias.png and subalias are links met inside the walk, while
    // file-link.png is a link named directly.
    fs::create_directory_symlink(dir / "album", dir / "linked");
    fs::create_symlink(dir / "real.png", dir / "album" / "alias.png");
    fs::create_directory_symlink(dir / "album" / "sub", dir / "album" / "subalias");
    fs::create_symlink(dir / "real.png", dir / "file-link.png");

    const std::vector<JobRecord> walked = inspect_inputs({(dir / "linked").string()}, true);
    std::vector<std::string> names;
    for (const JobRecord& r : walked) names.push_back(name_of(r));
    std::sort(names.begin(), names.end());
    // Only the three real files come back, so the walk entered the real sub but followed neither
    // link inside album.
    EXPECT_EQ(names, (std::vector<std::string>{"x.png", "y.gif", "z.png"}));
    for (const JobRecord& r : walked) EXPECT_EQ(r.root, (dir / "linked").string());

    // A file link given as an argument is probed through the link, so the 6 x 4 size comes from
    // real.png.
    const std::vector<JobRecord> linked_file = inspect_inputs({(dir / "file-link.png").string()}, true);
    ASSERT_EQ(linked_file.size(), 1u);
    EXPECT_TRUE(linked_file[0].ok) << linked_file[0].message;
    EXPECT_EQ(linked_file[0].path, (dir / "file-link.png").string());
    EXPECT_EQ(linked_file[0].width, 6u);
    EXPECT_EQ(linked_file[0].height, 4u);
}

TEST(InspectInputs, NamesThatAreNotUtf8KeepTheirBytes) {
    TempDir dir;
    fs::create_directory(dir / "album");
    // A lone 0xE9 byte is not valid UTF-8.
    const std::string bad = "caf\xE9.png";
    test_support::write_file(dir / "album" / bad, small_image("png"));

    const std::vector<JobRecord> records = inspect_inputs({(dir / "album").string()}, true);
    ASSERT_EQ(records.size(), 1u);
    const JobRecord& r = records[0];
    // The display path replaces the byte with U+FFFD, while file keeps the raw bytes so the file
    // can still be opened and probed.
    EXPECT_EQ(name_of(r), "caf\uFFFD.png");
    EXPECT_EQ(r.path, (dir / "album").string() + "/caf\uFFFD.png");
    EXPECT_EQ(r.file, dir / "album" / bad);
    EXPECT_EQ(r.root_dir, dir / "album");
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(r.width, 6u);
}

TEST(InspectInputs, NothingFound) {
    TempDir dir;
    fs::create_directory(dir / "empty");
    fs::create_directory(dir / "text");
    test_support::write_file(dir / "text" / "a.txt", std::string("t"));
    // A name that is only an extension, with no stem, is not picked up in a walk.
    test_support::write_file(dir / "text" / ".jpg", std::string("t"));
    // A FIFO with an image name is not a regular file.
    ASSERT_EQ(::mkfifo((dir / "pipe.jpg").c_str(), 0600), 0);

    EXPECT_TRUE(inspect_inputs({}, true).empty());
    // Empty folders, folders without images, missing paths, FIFOs and non-image files each add no
    // record.
    EXPECT_TRUE(inspect_inputs({(dir / "empty").string(), (dir / "text").string(), (dir / "missing.jpg").string(),
                                (dir / "pipe.jpg").string(), (dir / "text" / "a.txt").string()},
                               true)
                    .empty());
}

TEST(InspectInputs, RepeatedDirectoriesAndProbeOutcomes) {
    TempDir dir;
    fs::create_directory(dir / "in");
    const Bytes jpeg = small_image("jpeg", 12, 5);
    test_support::write_file(dir / "in" / "good.jpg", jpeg);
    test_support::write_file(dir / "in" / "bad.png", std::string("definitely not a png"));
    std::vector<std::string> args;
    for (int i = 0; i < 10; ++i) args.push_back((dir / "in").string());  // more entries than workers

    const std::vector<JobRecord> records = inspect_inputs(args, true);
    // Ten copies of a two-file directory give 20 records: repeats are not merged here, and
    // numbering runs on across them.
    ASSERT_EQ(records.size(), 20u);
    for (std::size_t i = 0; i < records.size(); ++i) {
        const JobRecord& r = records[i];
        SCOPED_TRACE(r.path);
        // The part after the dash is the running index, so record 13 ends in -13.
        EXPECT_EQ(r.id.substr(r.id.find('-') + 1), std::to_string(i));
        if (name_of(r) == "good.jpg") {
            EXPECT_TRUE(r.ok) << r.message;
            EXPECT_EQ(r.width, 12u);
            EXPECT_EQ(r.height, 5u);
            EXPECT_EQ(r.size, jpeg.size());
            EXPECT_EQ(r.message, "");
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_FALSE(r.message.empty());
            EXPECT_EQ(r.size, 20u);  // from the file's metadata
            EXPECT_EQ(r.width, 0u);
            EXPECT_EQ(r.height, 0u);
        }
    }
}

TEST(InspectInputs, RecordsTheDisplayedSizeAndWhyAProbeFailed) {
    TempDir dir;
    // Stored 40 x 30, shown turned a quarter: 30 x 40.
    const Bytes turned = test_support::jpeg_with_orientation(small_image("jpeg", 40, 30), 6);
    test_support::write_file(dir / "turned.jpg", turned);
    // An empty file and a text file, each with a supported extension, both fail the probe.
    test_support::write_file(dir / "empty.png", std::string());
    test_support::write_file(dir / "text.gif", std::string("GIF? no, just text"));

    const std::vector<JobRecord> records = inspect_inputs(
        {(dir / "turned.jpg").string(), (dir / "empty.png").string(), (dir / "text.gif").string()}, true);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_TRUE(records[0].ok) << records[0].message;
    // The size is reported after orientation 6, so a 40 x 30 stored image reads as 30 x 40.
    EXPECT_EQ(records[0].width, 30u);
    EXPECT_EQ(records[0].height, 40u);
    EXPECT_EQ(records[0].size, turned.size());
    EXPECT_EQ(records[0].message, "");
    for (const JobRecord* failed : {&records[1], &records[2]}) {
        SCOPED_TRACE(failed->path);
        EXPECT_FALSE(failed->ok);
        EXPECT_FALSE(failed->message.empty());
        EXPECT_NE(failed->message, MSG_UNSUPPORTED_FORMAT);  // a supported name whose bytes do not probe
        EXPECT_EQ(failed->width, 0u);
        EXPECT_EQ(failed->height, 0u);
        EXPECT_EQ(failed->size, fs::file_size(failed->file));
        EXPECT_FALSE(failed->id.empty());  // inspection numbers every file it found
    }
}
