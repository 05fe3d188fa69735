// Folder walks over names that are not UTF-8: the entry fails on its own with the reason, and
// the rest of the folder transfers.

#include <map>

#include <gtest/gtest.h>

#include "tests/fake/engine_harness.hpp"

namespace olvex::transfer {
namespace {

using test::EngineHarness;
namespace fs = std::filesystem;

const std::string replacement = "\xEF\xBF\xBD";

using States = std::map<std::string, TransferState>;

// Each child's remote path and its state.
States children_of(EngineHarness& h, ItemId parent) {
    States out;
    for (auto& i : h.queue.items())
        if (i.parent_id == parent) out[i.remote] = i.state;
    return out;
}

const TransferState refused = TransferState::failed("invalid_path", "the name is not valid UTF-8");

TEST(NameEncodingWalkTest, ADownloadWalkFailsOnlyTheEntriesWhoseNamesAreNotUtf8) {
    EngineHarness h;
    // As the listing shows them: the names that were not UTF-8 hold U+FFFD.
    h.remote->add_file("/src/caf\xC3\xA9", "A");
    h.remote->add_file("/src/caf" + replacement, "lost");
    h.remote->add_file("/src/d" + replacement + "/inner", "never listed");
    h.remote->add_file("/src/sub/b", "BB");
    auto id = h.download("/src", h.local() / "dst", Collision::Overwrite);
    auto folder = h.wait_finished(id);
    EXPECT_EQ(folder.state, TransferState::failed("partial", "2 of 4 files failed"));
    EXPECT_EQ(children_of(h, id), (States{{"/src/caf\xC3\xA9", TransferState::done()},
                                          {"/src/caf" + replacement, refused},
                                          {"/src/d" + replacement, refused},
                                          {"/src/sub/b", TransferState::done()}}));
    EXPECT_EQ(test::read_file(h.local() / "dst" / "caf\xC3\xA9"), "A");
    EXPECT_EQ(test::read_file(h.local() / "dst" / "sub" / "b"), "BB");
    // Nothing was made for the refused entries, and the walk never went into the folder.
    EXPECT_FALSE(fs::exists(h.local() / "dst" / ("caf" + replacement)));
    EXPECT_FALSE(fs::exists(h.local() / "dst" / ("d" + replacement)));
    EXPECT_EQ(h.remote->calls("list"), 2);
    EXPECT_EQ(h.remote->calls("download"), 2);
}

TEST(NameEncodingWalkTest, AnUploadWalkFailsOnlyTheLocalEntriesWhoseNamesAreNotUtf8) {
    EngineHarness h;
    const fs::path src = h.local() / "src";
    fs::create_directories(src / "d\xE9j\xE0");
    test::write_file(src / "d\xE9j\xE0" / "inner", "i");
    test::write_file(src / "caf\xE9", "latin");
    test::write_file(src / "caf\xC3\xA9", "utf");
    auto id = h.upload(src, "/dst", Collision::Overwrite);
    auto folder = h.wait_finished(id);
    EXPECT_EQ(folder.state, TransferState::failed("partial", "2 of 3 files failed"));
    EXPECT_EQ(children_of(h, id), (States{{"/dst/caf\xC3\xA9", TransferState::done()},
                                          {"/dst/caf" + replacement, refused},
                                          {"/dst/d" + replacement + "j" + replacement, refused}}));
    EXPECT_EQ(h.remote->node("/dst/caf\xC3\xA9")->data, "utf");
    for (const auto& p : h.remote->paths()) EXPECT_EQ(p.find(replacement), std::string::npos) << p;
}

}  // namespace
}  // namespace olvex::transfer
