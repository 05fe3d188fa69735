/*
 * Checks the JSON form of the saved site list, the store that keeps that list in a data folder,
 * and the step that turns a site and its secrets into connect options. The store tests work in a
 * temporary folder of their own and often open a second store on it, because a fresh open shows
 * what reached the disk and not just what the first store holds in memory. A shared table of list
 * changes runs the same checks on saves, deletes, pins and connect stamps. Error texts are mostly
 * compared whole, so rewording a message in the code under test means changing it here too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/api/records.hpp"
#include "core/service/site_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace olvex::service {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::read_file;
using test::write_file;

// The result points into the caller's vector and is valid only as long as that vector. The tests
// here just compare it with nullptr, so they may pass the result of `sites()` directly.
const Site* find_if(const std::vector<Site>& sites, const std::string& id) {
    for (const auto& s : sites)
        if (s.id == id) return &s;
    return nullptr;
}

// The id stays empty, which `save_site` takes as a new site: saving this record twice gives two
// sites with different ids.
Site sample_site() {
    Site s;
    s.name = "prod";
    s.protocol = Protocol::Sftp;
    s.host = "example.com";
    s.port = 22;
    s.username = "me";
    return s;
}

// The writer's output is compared byte for byte, so key order, spacing and escapes are all fixed
// by the golden file. Reading the same text back must give equal records, which also covers
// optional fields that are unset.
TEST(SiteFileTest, WritesTheGoldenLayoutAndReadsItBack) {
    Site a;
    a.id = "00112233aabbccdd";
    // The two hex escapes are the UTF-8 bytes of one accented letter. The space after them matters
    // in the source: a hex escape takes in all hex digits that follow it.
    a.name = "Caf\xc3\xa9 \"prod\"";
    a.protocol = Protocol::FtpsImplicit;
    a.host = "files.example.com";
    a.port = 990;
    a.username = "me";
    a.initial_path = "/srv/a\\b";
    a.certificate_sha256 = "SHA256:abc";
    a.pasv_only = true;
    a.last_connected_unix = -5;
    // This site leaves protocol, port and initial path alone, so the defaults of `Site` go through
    // the round trip as well.
    Site b;
    b.id = "ffeeddccbbaa9988";
    b.name = "tab\there/x";
    b.host = "10.0.0.1";
    b.username = "root";
    b.auth = AuthKind::Key;
    b.host_key_sha256 = "SHA256:xyz";
    std::string golden = read_file(fs::path(OLVEX_SOURCE_DIR) / "tests/service/golden/sites.json");
    EXPECT_EQ(write_sites({a, b}), golden);
    auto back = read_sites(golden);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, (std::vector<Site>{a, b}));
    // An empty list has no line break or spaces; the delete test below expects exactly these two
    // characters in the file.
    EXPECT_EQ(write_sites({}), "[]");
}

TEST(SiteFileTest, ReaderRefusals) {
    struct Case { std::string name; std::string text; std::string reason; };
    // The object is left open on purpose: a case appends another field or just the closing brace.
    // The port cases cut out the first "22" and put their own number there, so no earlier field
    // may contain "22".
    const std::string good = R"({"id":"a","name":"n","protocol":"sftp","host":"h","port":22,"username":"u",)"
                             R"("auth":"password","initialPath":"","pasvOnly":false)";
    // Sites are counted from 1. In the third-site case the second element `[]` is no valid site
    // either, yet the duplicate in site 3 is what gets reported: duplicate fields are found before
    // the elements are checked one by one.
    const std::vector<Case> cases = {
        {"duplicate field", "[" + good + R"(,"port":21}])", "site 1: duplicate field `port`"},
        {"duplicate field in the third site", "[" + good + "}, [], " + good + R"(,"port":21}])",
         "site 3: duplicate field `port`"},
        {"missing field", R"([{"id":"a"}])", "site 1: missing field `name`"},
        {"not a list", R"({"id":"a"})", "invalid type: an object, expected a sequence"},
        {"port out of range", "[" + good.substr(0, good.find("22")) + "70000" +
                                  good.substr(good.find("22") + 2) + "}]",
         "site 1: port: invalid value: an integer, expected u16"},
        {"port fraction", "[" + good.substr(0, good.find("22")) + "22.5" + good.substr(good.find("22") + 2) + "}]",
         "site 1: port: invalid type: a floating point number, expected u16"},
        {"protocol case", "[" + good.substr(0, good.find("\"sftp\"")) + "\"SFTP\"" +
                              good.substr(good.find("\"sftp\"") + 6) + "}]",
         "site 1: protocol: unknown variant `SFTP`, expected one of `sftp`, `ftpsExplicit`, `ftpsImplicit`, `ftp`"},
        {"short array", R"([["a","n"]])", "site 1: invalid length 2, expected struct Site with 12 elements"},
        {"the second site", "[" + good + "}, 7]", "site 2: invalid type: an integer, expected struct Site"},
        {"a syntax error", "[\n  " + good + "},\n  {\"id\": nope}\n]",
         "parse error at line 3, column 11: syntax error while parsing value - invalid literal; last read: '\"id\": no'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = read_sites(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.reason);
    }
    // Unknown keys, repeated or not, are skipped; the optional keys may be absent.
    auto r = read_sites("[" + good + R"(,"comment":1,"comment":2}])");
    ASSERT_TRUE(r) << r.error();
    // An absent time stays unset and does not become 0, which would be a real moment.
    EXPECT_FALSE((*r)[0].last_connected_unix);
}

// The refusal names the type that was found, not the value 12345. A null password counts as no
// password.
TEST(SiteFileTest, SecretsNeverEchoedInRefusals) {
    auto r = read_secrets(nlohmann::json::parse(R"({"password":12345})"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "password: invalid type: an integer, expected a string");
    auto s = read_secrets(nlohmann::json::parse(R"({"password":null,"privateKey":"k"})"));
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->password);
    EXPECT_EQ(s->private_key, "k");
    std::ostringstream os;
    // GoogleTest prints values through operator<< where there is one, so this fixed text keeps
    // secrets out of test failures as well as logs.
    os << *s;
    EXPECT_EQ(os.str(), "SiteSecrets(redacted)");
}

TEST(SiteStoreTest, SaveTrimsAssignsIdsAndPersists) {
    TempDir dir;
    auto store = SiteStore::open(dir.path() / "data" / "olvex");
    ASSERT_TRUE(store) << store.error();
    // Opening makes the missing folders, both levels here, but no file. A missing file is simply
    // an empty list.
    EXPECT_FALSE(fs::exists(store->sites_file()));
    Site s = sample_site();
    // The last two bytes are a UTF-8 no-break space, so trimming ASCII blanks alone would not
    // pass.
    s.host = " \t example.com \xC2\xA0";
    auto saved = store->save_site(s);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->host, "example.com");
    ASSERT_EQ(saved->id.size(), 16u);
    EXPECT_EQ(saved->id.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto again = store->save_site(sample_site());
    ASSERT_TRUE(again);
    EXPECT_NE(again->id, saved->id);

    // The order in the file is the order of saving.
    auto reopened = SiteStore::open(dir.path() / "data" / "olvex");
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->sites(), (std::vector<Site>{*saved, *again}));
    EXPECT_FALSE(fs::exists(dir.path() / "data" / "olvex" / "sites.json.tmp"));

    // The check for an empty host comes after trimming, so blanks alone are refused too.
    Site blank = sample_site();
    blank.host = " \t ";
    auto refused = store->save_site(blank);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error(ErrorKind::InvalidPath, "enter the server's host name"));
    // An id that is set means a change of an existing site. An unknown one is refused and not
    // added as a new site.
    Site unknown = sample_site();
    unknown.id = "0000000000000000";
    EXPECT_EQ(store->save_site(unknown).error(), Error(ErrorKind::NotFound, "no saved site 0000000000000000"));
}

// The same server means the same protocol, host and port. A pin vouches for one server's key or
// certificate, so it must not carry over to another.
TEST(SiteStoreTest, PinsSurviveOnlyWhileTheServerStaysTheSame) {
    TempDir dir;
    auto store = SiteStore::open(dir.path());
    ASSERT_TRUE(store);
    auto saved = store->save_site(sample_site());
    ASSERT_TRUE(saved);
    struct Case { std::string name; void (*change)(Site&); bool keeps; };
    const Case cases[] = {
        {"same server, other name and user", [](Site& s) { s.name = "x"; s.username = "y"; }, true},
        {"other port", [](Site& s) { s.port = 2222; }, false},
        {"other host", [](Site& s) { s.host = "other.example.com"; }, false},
        {"other protocol", [](Site& s) { s.protocol = Protocol::Ftp; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Site base = *saved;
        // The previous case left its changes in the store. Saving the base again makes the next
        // save differ from the stored site in just the fields of this case: without it, "other
        // host" would also be a change of port from 2222 back to 22.
        ASSERT_TRUE(store->save_site(base));
        Site next = base;
        next.host_key_sha256 = "SHA256:k";
        next.certificate_sha256 = "SHA256:c";
        c.change(next);
        auto r = store->save_site(next);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->host_key_sha256.has_value(), c.keeps);
        EXPECT_EQ(r->certificate_sha256.has_value(), c.keeps);
    }
    // Unlike the host in a save, a pin is stored exactly as given, blanks included.
    auto pinned = store->trust_host_key(saved->id, "  SHA256:with blanks ");
    ASSERT_TRUE(pinned);
    EXPECT_EQ(pinned->host_key_sha256, "  SHA256:with blanks ");
}

TEST(SiteStoreTest, DeleteAndConnectLogs) {
    TempDir dir;
    auto store = SiteStore::open(dir.path());
    ASSERT_TRUE(store);
    auto saved = store->save_site(sample_site());
    ASSERT_TRUE(saved);
    Transcript t;
    t.info("connecting");
    store->set_connect_log(saved->id, t);
    EXPECT_EQ(store->connect_log(saved->id).size(), 1u);
    EXPECT_TRUE(store->connect_log("never").empty());
    ASSERT_TRUE(store->delete_site(saved->id));
    // Deleting a site drops its log too, and asking for the log of an unknown id gives an empty
    // one, not an error.
    EXPECT_TRUE(store->connect_log(saved->id).empty());
    // Deleting the last site leaves a file with an empty list; the file itself stays.
    EXPECT_EQ(read_file(store->sites_file()), "[]");
    EXPECT_EQ(store->delete_site(saved->id).error().kind, ErrorKind::NotFound);
}

// A file that exists but is empty is refused, while a missing one opens as an empty list.
TEST(SiteStoreTest, BrokenFilesAreRefusedAtOpen) {
    struct Case { std::string name; std::string content; };
    for (const auto& c : {Case{"empty", ""}, Case{"trailing text", "[] x"}, Case{"not json", "{"}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir.path() / "sites.json", c.content);
        auto r = SiteStore::open(dir.path());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::Io);
        EXPECT_TRUE(r.error().message.starts_with("reading saved sites: ")) << r.error().message;
    }
    // A regular file stands where a parent folder is needed, so making the folder fails whatever
    // the user's rights.
    TempDir dir;
    write_file(dir.path() / "file", "x");
    auto r = SiteStore::open(dir.path() / "file" / "olvex");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("creating ")) << r.error().message;
}

// The user has to find and mend the file: the refusal names it, the site and its field.
TEST(SiteStoreTest, ARefusedFileIsNamedWithTheSiteAndFieldAtFault) {
    TempDir dir;
    Site good = sample_site();
    good.id = "00112233aabbccdd";
    std::string text = write_sites({good, good});
    // Searching from the end finds the port of the second site. The text has to match the writer's
    // spacing, and the check below stops the test if that layout changes.
    const auto second_port = text.rfind("\"port\": 22");
    ASSERT_NE(second_port, std::string::npos);
    // 10 is the length of `"port": 22`, so the number is replaced by a string and the rest of the
    // JSON stays valid.
    text.replace(second_port, 10, "\"port\": \"22\"");
    write_file(dir.path() / "sites.json", text);
    auto r = SiteStore::open(dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error(ErrorKind::Io, "reading saved sites: " + (dir.path() / "sites.json").string() +
                                                  ": site 2: port: invalid type: a string, expected u16"));
}

// What every change of the list does, by id, for the tables below.
struct Change {
    std::string name;
    // `id` names the site to change; the entry that adds a new site ignores it.
    std::function<Status(SiteStore&, const std::string& id)> run;
};

// A new store method that changes the list belongs in this table, so that both tests using it
// cover it. The names "delete" and "a new site" are compared as text further down and must be
// changed there as well.
std::vector<Change> every_change() {
    // The store's methods return different result types. This drops the value and keeps the error,
    // so that all entries fit one signature.
    auto status = [](auto r) -> Status {
        if (!r) return fail(std::move(r.error()));
        return {};
    };
    // The entries outlive this function, so their lambdas copy `status` and do not refer to it.
    return {
        {"a new site", [=](SiteStore& s, const std::string&) { return status(s.save_site(sample_site())); }},
        {"a saved site",
         [=](SiteStore& s, const std::string& id) {
             Site changed = sample_site();
             changed.id = id;
             changed.name = "renamed";
             return status(s.save_site(changed));
         }},
        {"delete", [](SiteStore& s, const std::string& id) { return s.delete_site(id); }},
        {"host key", [=](SiteStore& s, const std::string& id) { return status(s.trust_host_key(id, "SHA256:k")); }},
        {"certificate",
         [=](SiteStore& s, const std::string& id) { return status(s.trust_certificate(id, "SHA256:c")); }},
        {"last connect", [](SiteStore& s, const std::string& id) { return s.stamp_connected(id, 1700000000); }},
    };
}

// A change the user was told had failed must not come back with the next one, nor hide a site.
TEST(SiteStoreTest, AChangeThatCannotBeWrittenChangesNothing) {
    for (const auto& c : every_change()) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        auto store = SiteStore::open(dir.path());
        ASSERT_TRUE(store);
        auto saved = store->save_site(sample_site());
        ASSERT_TRUE(saved);
        // Memory and file are recorded separately, since a failed change could leave a trace in
        // either.
        const std::vector<Site> before = store->sites();
        const std::string file_before = read_file(store->sites_file());
        // A folder in the way of the temporary file: no write can get past it, not even root's.
        fs::create_directory(dir.path() / "sites.json.tmp");
        auto failed = c.run(*store, saved->id);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, ErrorKind::Io);
        EXPECT_TRUE(failed.error().message.starts_with("saving sites: ")) << failed.error().message;
        EXPECT_EQ(store->sites(), before);
        EXPECT_EQ(read_file(store->sites_file()), file_before);

        // With the way clear again, the next save shows whether the failed change lingered. After
        // a failed "a new site" the list must hold two sites, not three; after a failed "delete"
        // two, not one.
        fs::remove(dir.path() / "sites.json.tmp");
        Site other = sample_site();
        other.name = "other";
        auto next = store->save_site(other);
        ASSERT_TRUE(next) << next.error();
        std::vector<Site> after = before;
        after.push_back(*next);
        EXPECT_EQ(store->sites(), after);
        auto reopened = SiteStore::open(dir.path());
        ASSERT_TRUE(reopened);
        EXPECT_EQ(reopened->sites(), after);
    }
}

TEST(SiteStoreTest, ASaveMakesARemovedDataFolderAgain) {
    TempDir dir;
    const fs::path data = dir.path() / "data" / "olvex";
    auto store = SiteStore::open(data);
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->save_site(sample_site()));
    fs::remove_all(dir.path() / "data");
    auto saved = store->save_site(sample_site());
    ASSERT_TRUE(saved) << saved.error();
    // The folder is made as at open, under the process's file creation mask.
    const auto mask = ::umask(0);
    ::umask(mask);
    // The bits of the mask are taken away from full permissions: a mask of 022 gives 0777 & ~022 =
    // 0755.
    EXPECT_EQ(fs::status(data).permissions(), fs::perms::all & ~static_cast<fs::perms>(mask));
    auto reopened = SiteStore::open(data);
    ASSERT_TRUE(reopened);
    // The site saved before the folder was removed does not return from memory: a save starts from
    // the file, and a missing file is an empty list.
    EXPECT_EQ(reopened->sites(), std::vector<Site>{*saved});
}

// Two stores on one folder stand for two processes: each change starts from the file.
TEST(SiteStoreTest, EveryChangeStartsFromWhatTheFileHolds) {
    TempDir dir;
    auto first = SiteStore::open(dir.path());
    auto second = SiteStore::open(dir.path());
    ASSERT_TRUE(first && second);
    auto a = first->save_site(sample_site());
    ASSERT_TRUE(a);
    Site other = sample_site();
    other.name = "from second";
    auto b = second->save_site(other);
    ASSERT_TRUE(b);
    // The second store was opened before `a` existed and learns of it while saving its own site.
    EXPECT_EQ(second->sites(), (std::vector<Site>{*a, *b}));

    // Every change of the first store keeps the second one's site.
    for (const auto& c : every_change()) {
        // The other entries still need site `a`, so the delete comes later, through the second
        // store.
        if (c.name == "delete") continue;
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.run(*first, a->id));
        auto reopened = SiteStore::open(dir.path());
        ASSERT_TRUE(reopened);
        EXPECT_EQ(reopened->sites(), first->sites());
        EXPECT_NE(find_if(first->sites(), b->id), nullptr);
    }

    // The later of two saves of one site wins.
    Site renamed = *b;
    renamed.name = "renamed by first";
    ASSERT_TRUE(first->save_site(renamed));
    renamed.name = "renamed by second";
    ASSERT_TRUE(second->save_site(renamed));
    EXPECT_EQ(SiteStore::open(dir.path())->find_site(b->id)->name, "renamed by second");

    // A site deleted by one store stays deleted: the other's changes of it find it gone, and its
    // list shows that.
    ASSERT_TRUE(second->delete_site(a->id));
    for (const auto& c : every_change()) {
        // This entry ignores the id and would succeed.
        if (c.name == "a new site") continue;
        SCOPED_TRACE(c.name);
        auto refused = c.run(*first, a->id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), Error(ErrorKind::NotFound, "no saved site " + a->id));
        // Even a refused change brings the store's list up to date with the file.
        EXPECT_EQ(find_if(first->sites(), a->id), nullptr);
        EXPECT_EQ(first->sites(), second->sites());
    }

    // A file that cannot be read at that moment fails the change as it fails an open, and nothing
    // is written.
    write_file(dir.path() / "sites.json", "[");
    // No entry is skipped here: adding a site needs a readable file too. The expected error is
    // taken from a fresh open, so both paths must report the same text.
    for (const auto& c : every_change()) {
        SCOPED_TRACE(c.name);
        auto refused = c.run(*first, b->id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), SiteStore::open(dir.path()).error());
        EXPECT_EQ(read_file(dir.path() / "sites.json"), "[");
    }
}

TEST(ConnectOptionsFromSiteTest, Table) {
    Site pw = sample_site();
    pw.port = 2022;
    pw.pasv_only = true;
    pw.host_key_sha256 = "SHA256:h";
    pw.certificate_sha256 = "SHA256:c";
    // A password site without a saved password is not refused; it gets an empty password.
    auto o = connect_options(pw, {});
    ASSERT_TRUE(o);
    EXPECT_EQ(o->auth, Auth::password(""));
    EXPECT_EQ(o->port, 2022);
    EXPECT_TRUE(o->pasv_only);
    EXPECT_EQ(o->trust.host_key_pin, "SHA256:h");
    EXPECT_EQ(o->trust.certificate_pin, "SHA256:c");

    Site key = sample_site();
    key.auth = AuthKind::Key;
    // The empty third secret counts as absent and arrives as nullopt.
    auto k = connect_options(key, SiteSecrets{std::nullopt, "KEY", ""});
    ASSERT_TRUE(k);
    EXPECT_EQ(k->auth, Auth::key("KEY", std::nullopt));
    // A missing key and an empty one are refused alike, and the password in the second set is not
    // used in its place.
    for (const auto& secrets : {SiteSecrets{}, SiteSecrets{"pw", "", "x"}}) {
        auto missing = connect_options(key, secrets);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), Error(ErrorKind::AuthFailed, "no private key is saved for this site"));
    }
}

}  // namespace
}  // namespace olvex::service
