// The wire records: exact numbers, strict reading with the member path of every failure, and the
// written forms the core reads.

#include <gtest/gtest.h>

#include <QSet>

#include <string>

#include "bridge/envelope.hpp"
#include "bridge/testing/scripted_core.hpp"
#include "bridge/wire.hpp"
#include "tests/app/support/support.hpp"

namespace olvex::app {
namespace {

using testing::ScriptedCore;

// A site that reads without failure. Its hostKeySha256 is null while certificateSha256 and
// lastConnectedUnix are missing, so both ways of leaving out an optional member are covered.
const char* const siteText =
    R"({"id":"0123456789abcdef","name":"n","protocol":"sftp","host":"h","port":22,"username":"u","auth":"key",)"
    R"("initialPath":"","hostKeySha256":null,"pasvOnly":false})";

// Parses a new copy and changes one member, so a failure in a case can only come from that member.
Json siteWith(const char* member, Json value) {
    Json j = Json::parse(siteText);
    if (value.is_discarded()) {
        j.erase(member);
    } else {
        j[member] = std::move(value);
    }
    return j;
}

// Marks a member to be taken out. Null cannot do this, because null is itself a value under test:
// a null name and a missing pasvOnly must fail with different texts.
const Json removed = Json(Json::value_t::discarded);

struct SiteCase {
    std::string name;
    Json site;
    std::string failure;  // empty: reads
};

// Port 65535 is the largest value that fits 16 bits, so it reads and 70000 does not. Nothing is
// converted: 22.0 and 2e1 are whole numbers, but the parser makes floats of them, so they are
// refused. The time 9223372036854775808 is one more than a signed 64-bit integer can hold. A wrong
// top-level value has no member name in front of its text.
TEST(AppWire, SiteMembersAreReadStrictly) {
    const SiteCase cases[] = {
        {"a plain site", Json::parse(siteText), ""},
        {"port 65535", siteWith("port", 65535), ""},
        {"port 70000", siteWith("port", 70000), "port: out of range for an unsigned 16-bit integer"},
        {"port -1", siteWith("port", -1), "port: out of range for an unsigned 16-bit integer"},
        {"port as a text", siteWith("port", "22"), "port: expected an integer, found a text"},
        {"port as a flag", siteWith("port", true), "port: expected an integer, found a flag"},
        {"port with a fraction", siteWith("port", Json::parse("22.5")),
         "port: expected an integer, found a number with a fraction, an exponent or too many digits"},
        {"a whole float port", siteWith("port", Json::parse("22.0")),
         "port: expected an integer, found a number with a fraction, an exponent or too many digits"},
        {"an exponent port", siteWith("port", Json::parse("2e1")),
         "port: expected an integer, found a number with a fraction, an exponent or too many digits"},
        {"no pasvOnly", siteWith("pasvOnly", removed), "pasvOnly: missing"},
        {"no initialPath", siteWith("initialPath", removed), "initialPath: missing"},
        {"a null name", siteWith("name", nullptr), "name: null where a value is required"},
        {"an unknown protocol", siteWith("protocol", "SFTP"), "protocol: unknown Protocol \"SFTP\""},
        {"an unknown sign-in", siteWith("auth", "agent"), "auth: unknown AuthKind \"agent\""},
        {"a text time", siteWith("lastConnectedUnix", "1"), "lastConnectedUnix: expected an integer, found a text"},
        {"a time past i64", siteWith("lastConnectedUnix", 9223372036854775808ULL),
         "lastConnectedUnix: out of range for a signed 64-bit integer"},
        {"a list", Json::array(), "expected an object, found a list"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = readWire<Site>(c.site);
        EXPECT_EQ(r.has_value(), c.failure.empty());
        // A result holds either a value or an error, so the text may be asked for only after a
        // failure.
        if (!r) {
            EXPECT_EQ(r.error().text(), c.failure);
        }
    }
}

TEST(AppWire, ASiteWithoutPinsOrTimeIsWrittenWithNineMembers) {
    auto site = readWire<Site>(Json::parse(siteText));
    ASSERT_TRUE(site);
    EXPECT_FALSE(site->hostKeySha256);  // null reads as absent
    EXPECT_FALSE(site->certificateSha256);  // missing too
    EXPECT_TRUE(site->initialPath.isEmpty());
    const Json written = *site;
    // The text has ten members. The null host key is left out when written, which leaves nine; the
    // certificate and the time were not there to begin with.
    EXPECT_EQ(written.size(), 9u);
    EXPECT_FALSE(written.contains("hostKeySha256"));
    EXPECT_EQ(written["auth"], "key");

    site->hostKeySha256 = "SHA256:x";
    // The smallest signed 64-bit value. It is written as a subtraction because the minus sign is
    // not part of a literal, and 9223372036854775808 alone does not fit a long long.
    site->lastConnectedUnix = -9223372036854775807LL - 1;
    const Json full = *site;
    // The nine members plus the host key and the time. The certificate is still absent and stays
    // out.
    EXPECT_EQ(full.size(), 11u);
    EXPECT_EQ(readWire<Site>(full), *site);
}

// 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold: going through one
// would turn it into 9007199254740992. 18446744073709551615 is the largest unsigned 64-bit value.
// Both must survive reading and writing unchanged.
TEST(AppWire, SixtyFourBitNumbersStayExactBothWays) {
    const std::string text =
        R"({"id":9007199254740993,"siteId":"s","direction":"download","remote":"/r","local":"/l","name":"r",)"
        R"("isFolder":false,"totalBytes":18446744073709551615,"doneBytes":9007199254740993,)"
        R"("bytesPerSecond":18446744073709551615,"state":{"type":"running"},"parentId":18446744073709551615})";
    auto item = readWire<TransferItem>(Json::parse(text));
    ASSERT_TRUE(item) << item.error().text();
    EXPECT_EQ(item->id, 9007199254740993ULL);
    EXPECT_EQ(item->totalBytes, 18446744073709551615ULL);
    EXPECT_EQ(item->doneBytes, 9007199254740993ULL);
    EXPECT_EQ(item->parentId, 18446744073709551615ULL);
    // The original text is parsed and dumped as well, so spacing and the order of the members
    // cannot make the two differ.
    EXPECT_EQ(Json(*item).dump(), Json::parse(text).dump());

    auto past = Json::parse(text);
    past["doneBytes"] = Json::parse("18446744073709551616");  // one past u64: read as a float
    EXPECT_FALSE(readWire<TransferItem>(past));
    past["doneBytes"] = -1;
    auto negative = readWire<TransferItem>(past);
    ASSERT_FALSE(negative);
    // A negative number must be reported as out of range, not wrapped round to a huge byte count.
    EXPECT_EQ(negative.error().text(), "doneBytes: out of range for an unsigned 64-bit integer");
}

struct UnionCase {
    std::string name;
    std::string text;
    std::string failure;      // empty: reads
    std::string writtenBack;  // when it reads: the written form
};

// The type member decides which other members are looked at. A stray code on a queued state is
// ignored and not written back, while a failed state without its message does not read. Types are
// matched exactly, so "Queued" and "host_key" are unknown.
TEST(AppWire, TaggedUnionsReadTheirCaseOrFailWithFixedTexts) {
    const UnionCase states[] = {
        {"queued", R"({"type":"queued"})", "", R"({"type":"queued"})"},
        {"a stray code on queued", R"({"type":"queued","code":"x"})", "", R"({"type":"queued"})"},
        {"failed", R"({"type":"failed","code":"partial","message":"1 of 2 files failed"})", "",
         R"({"code":"partial","message":"1 of 2 files failed","type":"failed"})"},
        {"failed without message", R"({"type":"failed","code":"network"})", "message: missing", ""},
        {"a capital Queued", R"({"type":"Queued"})", "type: unknown transfer state", ""},
        {"no type", R"({"code":"x"})", "type: missing", ""},
        {"a number for a type", R"({"type":1})", "type: expected a text, found a number", ""},
    };
    for (const auto& c : states) {
        SCOPED_TRACE(c.name);
        auto r = readWire<TransferState>(Json::parse(c.text));
        EXPECT_EQ(r.has_value(), c.failure.empty());
        // When a case reads, it is also written again, which shows what was kept and what was
        // dropped.
        if (r) {
            EXPECT_EQ(Json(*r).dump(), c.writtenBack);
        }
        if (!r) {
            EXPECT_EQ(r.error().text(), c.failure);
        }
    }
    // Unlike the optional members of a site, those of a prompt are written as null when absent: a
    // certificate read without notAfterUnix gets that member back with null.
    const UnionCase prompts[] = {
        {"a new host key", R"({"type":"hostKey","algorithm":"ssh-ed25519","sha256":"SHA256:a","expected":null})", "",
         R"({"algorithm":"ssh-ed25519","expected":null,"sha256":"SHA256:a","type":"hostKey"})"},
        {"a changed host key", R"({"type":"hostKey","algorithm":"a","sha256":"b","expected":"c"})", "",
         R"({"algorithm":"a","expected":"c","sha256":"b","type":"hostKey"})"},
        {"a certificate without its end", R"({"type":"certificate","sha256":"s","subject":"CN=x","issuer":"CN=y","reason":"r"})",
         "", R"({"issuer":"CN=y","notAfterUnix":null,"reason":"r","sha256":"s","subject":"CN=x","type":"certificate"})"},
        {"a certificate without reason", R"({"type":"certificate","sha256":"s","subject":"a","issuer":"b"})",
         "reason: missing", ""},
        {"host_key", R"({"type":"host_key","algorithm":"a","sha256":"b"})", "type: unknown trust prompt", ""},
    };
    for (const auto& c : prompts) {
        SCOPED_TRACE(c.name);
        auto r = readWire<TrustPrompt>(Json::parse(c.text));
        EXPECT_EQ(r.has_value(), c.failure.empty());
        if (r) {
            EXPECT_EQ(Json(*r).dump(), c.writtenBack);
        }
        if (!r) {
            EXPECT_EQ(r.error().text(), c.failure);
        }
    }
}

// One bad element means no list at all, so the good first entry is not returned either. The error
// says where to look: ok[1].kind is the kind of the second element, counted from 0, inside the
// reply's ok member.
TEST(AppWire, OneBadElementFailsTheWholeListingWithItsPath) {
    ScriptedCore script;
    script.answer("conn.list",
                  R"({"ok":[{"name":"a","path":"/a","kind":"file"},)"
                  R"({"name":"s","path":"/s","kind":"socket","size":1}]})");
    script.answer("changes",
                  R"({"ok":[{"id":1,"siteId":"s","direction":"upload","remote":"/r","local":"/l","name":"r",)"
                  R"("isFolder":false,"totalBytes":null,"doneBytes":0,"bytesPerSecond":0,"state":{"type":"Queued"}}]})");
    auto listing = call<QList<Entry>>(script.api(), 1, "conn.list", {{"conn", 2}, {"path", "/"}});
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error().message, "reading the reply to conn.list: ok[1].kind: unknown EntryKind \"socket\"");
    auto changes = call<QList<TransferItem>>(script.api(), 1, "changes", {{"timeoutMs", 1000}});
    ASSERT_FALSE(changes);
    // The path goes on through nested records: the first item, its state, and the type inside it.
    EXPECT_EQ(changes.error().message, "reading the reply to changes: ok[0].state.type: unknown transfer state");
}

TEST(AppWire, OptionalMembersReadAbsentAndAreLeftOutWhenWritten) {
    auto entry = readWire<Entry>(Json::parse(R"({"name":"a","path":"/x/a","kind":"dir"})"));
    ASSERT_TRUE(entry);
    // Compares the whole record, so the three members missing from the text must all read as
    // absent and not as zero.
    EXPECT_EQ(*entry, (Entry{"a", "/x/a", EntryKind::dir, std::nullopt, std::nullopt, std::nullopt}));
    // An entry is identified by its full path, because the same name can occur in several folders.
    EXPECT_EQ(entry->id(), "/x/a");
    // 4294967296 is 2^32, one more than an unsigned 32-bit integer can hold. Being optional does
    // not excuse a bad value: the entry fails instead of reading without permissions.
    auto big = readWire<Entry>(Json::parse(R"({"name":"a","path":"/a","kind":"file","permissions":4294967296})"));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(), "permissions: out of range for an unsigned 32-bit integer");

    auto top = readWire<TransferItem>(Json::parse(
        R"({"id":1,"siteId":"s","direction":"upload","remote":"/r","local":"/l","name":"r","isFolder":true,)"
        R"("totalBytes":null,"doneBytes":0,"bytesPerSecond":0,"state":{"type":"done"}})"));
    ASSERT_TRUE(top);
    // A null totalBytes and a missing parentId both read as absent.
    EXPECT_FALSE(top->totalBytes);
    EXPECT_FALSE(top->parentId);

    // An empty password counts as given and is written, while an absent one is left out. The
    // reader can thus tell the two apart.
    EXPECT_EQ(Json(SiteSecrets{QStringLiteral(""), std::nullopt, std::nullopt}).dump(), R"({"password":""})");
    EXPECT_EQ(Json(SiteSecrets{}).dump(), "{}");
}

TEST(AppWire, EnumTextsAreExactAndErrorsCompareTheirTrustPrompt) {
    EXPECT_EQ(fromRawValue<Protocol>("ftpsImplicit"), Protocol::ftpsImplicit);
    // A text that matches no case exactly gives nullopt, not a default case.
    EXPECT_EQ(fromRawValue<Protocol>("SFTP"), std::nullopt);
    EXPECT_EQ(rawValue(Collision::rename), "rename");
    EXPECT_EQ(rawValue(LogDirection::received), "received");

    // Both errors have the same code and message, so they can differ only if the comparison looks
    // at the trust prompt.
    const OlvexError plain{"host_key_unknown", "m", std::nullopt};
    const OlvexError withPrompt{"host_key_unknown", "m", TrustPrompt{HostKeyPrompt{"a", "b", std::nullopt}}};
    EXPECT_NE(plain, withPrompt);
    EXPECT_EQ(OlvexError({"timeout", "the server did not answer in time", std::nullopt}).errorDescription(),
              "timeout: the server did not answer in time");
    // Equal values hash alike, so records can key sets and maps.
    QSet<Site> sites{Site{}, Site{}};
    // The set merges the two sites only if they have the same hash and also compare equal.
    EXPECT_EQ(sites.size(), 1);
    EXPECT_EQ(qHash(withPrompt), qHash(OlvexError(withPrompt)));
    // The two states are built separately, so equal hashes show that the hash comes from the
    // content and not from the object.
    EXPECT_EQ(qHash(TransferState::failed("a", "b")), qHash(TransferState::failed("a", "b")));
}

}  // namespace
}  // namespace olvex::app
