// Deleting a whole tree against a server whose tree never ends.

#include <gtest/gtest.h>

#include "core/runtime/runtime.hpp"
#include "core/session/session.hpp"
#include "tests/fake/fake_session.hpp"

namespace olvex {
namespace {

TEST(DeleteTreeTest, ATreeWithoutEndStopsAtTheFolderBudget) {
    struct Case {
        std::string_view name;
        std::size_t per_listing;
        std::string prefix;
    };
    // Many short names fill the budget as surely as a few long ones.
    const Case cases[] = {{"many folders a level", 1000, "d"}, {"long names", 2, std::string(4000, 'n')}};
    // A fresh runtime and fake server for each case keep the call counts checked below from
    // carrying over.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Runtime rt(2, 1);
        auto remote = std::make_shared<test::FakeRemote>();
        remote->add_dir("/top");
        remote->endless_tree("/top", c.per_listing, c.prefix);
        auto session = rt.block_on(remote->connector()(
            ConnectOptions::make(Protocol::Sftp, "fake.test", "user", Auth::password("pw")), Transcript()));
        ASSERT_TRUE(session) << session.error();
        // The third argument is the budget in bytes, 64 * 1024 = 65536, the figure the error
        // message below repeats.
        auto r = rt.block_on(delete_tree(**session, "/top", 64 * 1024));
        // Ends the whole test on an unexpected success, since `r.error()` may be read only when
        // `r` holds no value.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), Error(ErrorKind::Protocol, "the folder tree is too large (more than 65536 bytes of "
                                                        "folder paths waiting)"));
        // Running out of budget must leave the server's folders untouched: the walk fails before
        // the first removal.
        EXPECT_EQ(remote->calls("rmdir"), 0);
        // Shows the stop comes early: with long names, two paths of over 4000 bytes per listing
        // pass 65536 within a few listings.
        EXPECT_LE(remote->calls("list"), 20);
        // Closing is itself a task, so it has to run before the runtime shuts down.
        rt.block_on((*session)->close());
        rt.shutdown();
    }
}

}  // namespace
}  // namespace olvex
