/*
 * Feeds hand-built SFTP replies to the reply checkers and compares the error kind and message, or
 * the parsed value, with what is wanted. Well-formed packets are built with Writer and cut down to
 * their payload by reply_of; broken ones are spelled out as raw bytes. The tests go from status
 * codes, through the checks for an expected reply type and the reading of name lists, to how
 * attributes and long names become entries. Table rows are traced by their name or input, so a
 * failure shows which row it belongs to.
 */
#include <gtest/gtest.h>

#include "core/proto/sftp_reply.hpp"

namespace olvex::sftp {
namespace {

using proto::Writer;

// The nine bytes are 4 of length, 1 of type and 4 of request id, so the Writer must have put a u32
// id first. A packet shorter than that would move begin() + 9 past the end. The type byte is cut
// too, which is why the caller passes the type again; the two are not compared.
Reply reply_of(std::uint8_t type, proto::Bytes framed_with_id) {
    // Drop length, type and id as the reader does.
    return Reply{type, proto::Bytes(framed_with_id.begin() + 9, framed_with_id.end())};
}

// Codes 2, 3, 6, 7 and 8 have a kind of their own. Code 4 says only that something failed, so its
// message is searched: the text before the first colon and blank names the kind if it matches
// exactly. "already_exists: /x" gives AlreadyExists, while "x: not_found: /y" yields "x", which
// names nothing, and stays Protocol. The prefix remains in the message, and an empty message is
// replaced by one with the number.
TEST(SftpStatusTest, MappingTable) {
    struct Case {
        std::string_view name;
        std::uint32_t code;
        std::string message;
        ErrorKind kind;
        std::string want_message;
    };
    const Case cases[] = {
        {"ok where something else was expected", 0, "fine", ErrorKind::Protocol, "fine"},
        {"eof", 1, "", ErrorKind::Protocol, "the server returned SFTP status 1"},
        {"no such file", 2, "No such file", ErrorKind::NotFound, "No such file"},
        {"permission denied", 3, "Permission denied", ErrorKind::PermissionDenied, "Permission denied"},
        {"failure, coded", 4, "already_exists: /x", ErrorKind::AlreadyExists, "already_exists: /x"},
        {"failure, every code", 4, "tls_required: y", ErrorKind::TlsRequired, "tls_required: y"},
        {"failure, no blank", 4, "already_exists:/x", ErrorKind::Protocol, "already_exists:/x"},
        {"failure, case matters", 4, "Not_found: /x", ErrorKind::Protocol, "Not_found: /x"},
        {"failure, first separator decides", 4, "x: not_found: /y", ErrorKind::Protocol, "x: not_found: /y"},
        {"failure, empty", 4, "", ErrorKind::Protocol, "the server returned SFTP status 4"},
        {"bad message", 5, "", ErrorKind::Protocol, "the server returned SFTP status 5"},
        {"no connection", 6, "gone", ErrorKind::Network, "gone"},
        {"connection lost", 7, "", ErrorKind::Network, "the server returned SFTP status 7"},
        {"unsupported", 8, "nope", ErrorKind::Unsupported, "nope"},
        {"unknown code", 99, "", ErrorKind::Protocol, "the server returned SFTP status 99"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Code 0 becomes an error here as well: the function is for replies already found to be
        // unwanted, so a success in the wrong place is a Protocol error.
        auto e = status_error(c.code, c.message);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.message, c.want_message);
        EXPECT_FALSE(e.trust);
    }
}

// Sends one reply to one of four checks. A reply of the wrong type is a Protocol error that names
// what was expected and the type received, unless it is a status, whose own code and message then
// make the error.
TEST(SftpReplyTest, ChecksTable) {
    struct Case {
        std::string_view name;
        // The payload starts right after the request id, with big-endian numbers. {0, 0, 0, 3, 0,
        // 0, 0, 9, 'x'} is code 3 and a message that claims 9 bytes but has 1; the code still
        // counts and only the message is replaced.
        Reply reply;
        int check;  // 0 ok, 1 handle, 2 attrs, 3 names
        // Empty means the check must succeed; the message is then not compared.
        std::optional<ErrorKind> kind;
        std::string message;
    };
    // The id 1 is there only to be cut off again by reply_of.
    auto status = [](std::uint32_t code, std::string_view msg) {
        return reply_of(proto::packet::status, Writer(proto::packet::status).u32(1).u32(code).string(msg).finish());
    };
    // In the row with a count beyond its entries, the count is 2 but the bytes end after one whole
    // entry: the name "a", an empty long name and zero flags. Reading the second entry runs out of
    // data, and the whole list is refused instead of returning the first name alone.
    const Case cases[] = {
        {"ok", status(0, ""), 0, std::nullopt, ""},
        {"status 0 where a handle was expected", status(0, "Success"), 1, ErrorKind::Protocol, "Success"},
        {"status without message", Reply{proto::packet::status, {0, 0, 0, 2}}, 0, ErrorKind::NotFound,
         "the server returned SFTP status 2"},
        {"status with broken message", Reply{proto::packet::status, {0, 0, 0, 3, 0, 0, 0, 9, 'x'}}, 0,
         ErrorKind::PermissionDenied, "the server returned SFTP status 3"},
        {"status without code", Reply{proto::packet::status, {0, 0}}, 0, ErrorKind::Protocol,
         "malformed SFTP packet: truncated field"},
        {"handle where a status was expected", Reply{proto::packet::handle, {0, 0, 0, 1, 'h'}}, 0,
         ErrorKind::Protocol, "expected a status, the server sent packet type 102"},
        {"data where attributes were expected", Reply{proto::packet::data, {}}, 2, ErrorKind::Protocol,
         "expected attributes, the server sent packet type 103"},
        {"attrs where names were expected", Reply{proto::packet::attrs, {}}, 3, ErrorKind::Protocol,
         "expected a name list, the server sent packet type 105"},
        {"handle cut", Reply{proto::packet::handle, {0, 0, 0, 4, 'h'}}, 1, ErrorKind::Protocol,
         "malformed SFTP packet: truncated field"},
        {"names: count beyond entries", Reply{proto::packet::name, {0, 0, 0, 2, 0, 0, 0, 1, 'a', 0, 0, 0, 0, 0, 0, 0, 0}},
         3, ErrorKind::Protocol, "malformed SFTP packet: truncated field"},
        {"names: a name not UTF-8 is read, not refused",
         Reply{proto::packet::name, {0, 0, 0, 1, 0, 0, 0, 1, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}}, 3, std::nullopt, ""},
        {"status with a message not UTF-8", status(4, "not_found: caf\xE9"), 0, ErrorKind::NotFound,
         "not_found: caf\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Error> err;
        // The checks return different result types, so only the error is carried out of the
        // switch. A check number outside 0 to 3 would run nothing and look like a success.
        switch (c.check) {
            case 0: { auto r = expect_ok(c.reply); if (!r) err = r.error(); break; }
            case 1: { auto r = expect_handle(c.reply); if (!r) err = r.error(); break; }
            case 2: { auto r = expect_attrs(c.reply); if (!r) err = r.error(); break; }
            case 3: { auto r = parse_names(c.reply); if (!r) err = r.error(); break; }
        }
        // This has to be an ASSERT: past it, err and c.kind are both set or both empty, so *c.kind
        // can be read.
        ASSERT_EQ(err.has_value(), c.kind.has_value());
        if (err) {
            EXPECT_EQ(err->kind, *c.kind);
            EXPECT_EQ(err->message, c.message);
        }
    }
}

TEST(SftpReplyTest, NamesAndHandles) {
    // A count of zero is a valid answer and gives an empty list, not an error.
    auto empty = parse_names(Reply{proto::packet::name, {0, 0, 0, 0}});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    Writer w(proto::packet::name);
    // After the id and the count of 2, the first entry has the size flag and so eight bytes of
    // size; the second has no flags and nothing after them. "b" is found only if the reader takes
    // just the fields that the flags announce.
    w.u32(1).u32(2).string("a").string("-rw a").u32(proto::attr_flag::size).u64(5).string("b").string("").u32(0);
    auto names = parse_names(reply_of(proto::packet::name, w.finish()));
    ASSERT_TRUE(names);
    ASSERT_EQ(names->size(), 2u);
    EXPECT_EQ((*names)[0], (Name{"a", proto::Attrs{5, {}, {}, {}, {}, {}}}));
    EXPECT_EQ((*names)[1].filename, "b");

    auto h = expect_handle(reply_of(proto::packet::handle, Writer(proto::packet::handle).u32(1).string("xy").finish()));
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, (proto::Bytes{'x', 'y'}));

    // Status 1 in answer to a read is the end of the file: a success with no data inside, so
    // callers can tell it from a failed read. The packet also ends after the code, without a
    // message.
    auto eof = expect_data(reply_of(proto::packet::status, Writer(proto::packet::status).u32(1).u32(1).finish()));
    ASSERT_TRUE(eof);
    EXPECT_FALSE(eof->has_value());
}

// Each name is decided on its own: one in another encoding is shown with U+FFFD for what is not
// UTF-8, and the names around it stay exact.
TEST(SftpReplyTest, NamesThatAreNotUtf8AreRepairedOneByOne) {
    struct Case {
        std::string_view name;
        std::vector<std::string> sent;
        std::vector<std::string> want;
    };
    // The number of U+FFFD follows from how far a sequence is valid. E6 97 is a good start of a
    // three-byte character, so when "x" cuts it short both bytes become one mark. In ED A0 80 the
    // A0 may not follow ED, so the three bytes are replaced one by one; C0 and AF likewise give
    // two. The literals are split before "b" because it would otherwise be read as another hex
    // digit of the escape.
    const Case cases[] = {
        {"a Latin-1 name among UTF-8 names", {"caf\xC3\xA9", "caf\xE9", "\xE6\x97\xA5\xE6\x9C\xAC"},
         {"caf\xC3\xA9", "caf\xEF\xBF\xBD", "\xE6\x97\xA5\xE6\x9C\xAC"}},
        {"each bad sequence is one U+FFFD", {"a\xE9\xE8" "b", "\xE6\x97x"}, {"a\xEF\xBF\xBD\xEF\xBF\xBD" "b", "\xEF\xBF\xBDx"}},
        {"a real U+FFFD stays as sent", {"x\xEF\xBF\xBDy"}, {"x\xEF\xBF\xBDy"}},
        {"a surrogate and an overlong form are not UTF-8", {"\xED\xA0\x80", "\xC0\xAF"},
         {"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "\xEF\xBF\xBD\xEF\xBF\xBD"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Writer w(proto::packet::name);
        // The size attribute written for each name is its length as sent: "caf\xE9" has 4 bytes,
        // though the repaired name has 6. A reader that advanced by the repaired length would miss
        // the attributes.
        w.u32(1).u32(static_cast<std::uint32_t>(c.sent.size()));
        // The long name may be anything; it is never read.
        for (const auto& n : c.sent) w.string(n).string("-rw \xFF " + n).u32(proto::attr_flag::size).u64(n.size());
        auto names = parse_names(reply_of(proto::packet::name, w.finish()));
        ASSERT_TRUE(names) << names.error();
        std::vector<std::string> got;
        for (const auto& n : *names) got.push_back(n.filename);
        EXPECT_EQ(got, c.want);
        // The attributes after a repaired name are read from the right place.
        for (std::size_t i = 0; i < names->size() && i < c.sent.size(); ++i)
            EXPECT_EQ((*names)[i].attrs.size, c.sent[i].size());
    }
}

// The file type bits of the mode choose the kind and are then taken off: 041777 is a folder with
// permissions 01777, sticky bit included. Without a mode the entry counts as a file and its
// permissions stay empty.
TEST(SftpEntryTest, Table) {
    struct Case {
        std::string_view name;
        proto::Attrs attrs;
        EntryKind kind;
        std::optional<std::uint32_t> permissions;
    };
    const Case cases[] = {
        {"symlink", {{}, {}, {}, 0120777, {}, {}}, EntryKind::Symlink, 0777},
        {"pipe", {{}, {}, {}, 0010644, {}, {}}, EntryKind::Other, 0644},
        {"dir with sticky bit", {{}, {}, {}, 041777, {}, {}}, EntryKind::Dir, 01777},
        {"file", {{}, {}, {}, 0100600, {}, {}}, EntryKind::File, 0600},
        {"no permissions", {}, EntryKind::File, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = entry("n", c.attrs);
        EXPECT_EQ(e.kind, c.kind);
        EXPECT_EQ(e.permissions, c.permissions);
    }
    // The time comes from the last field, not from the 1 before it. Widened as a signed number,
    // 0xFFFFFFFF would turn into -1.
    auto e = entry("f", proto::Attrs{12, {}, {}, {}, 1, 0xFFFFFFFFu});
    EXPECT_EQ(e.size, 12u);
    EXPECT_EQ(e.modified, std::int64_t{0xFFFFFFFF});  // zero-extended, never negative
}

// A long name counts only if it opens with a full mode, perhaps a mark such as "+", and then a
// blank. Its first letter then gives the kind, even against the attributes.
TEST(SftpEntryTest, AReaddirLongNameThatShowsALinkOutranksTheAttributes) {
    struct Case {
        std::string_view name;
        std::string longname;
        std::uint32_t mode;  // what the attributes say
        // Empty when the long name has no such form; the mode in the attributes then decides.
        std::optional<EntryKind> shown;
        EntryKind kind;
    };
    const Case cases[] = {
        // ProFTPD gives a link the attributes of the folder it leads to.
        {"link with its target's attributes", "lrwxrwxrwx   1 u g 6 Jan  1  2020 l -> /t", 040755, EntryKind::Symlink,
         EntryKind::Symlink},
        {"link by the book", "lrwxrwxrwx 1 u g 6 Jan 1 2020 l -> /t", 0120777, EntryKind::Symlink, EntryKind::Symlink},
        {"folder", "drwxr-xr-x    2 u g 4096 Jan  1  2020 d", 040755, EntryKind::Dir, EntryKind::Dir},
        {"folder with an ACL mark", "drwxr-xr-x+ 2 u g 4096 Jan  1  2020 d", 040755, EntryKind::Dir, EntryKind::Dir},
        {"a folder that the long name shows as a pipe", "prw-r--r-- 1 u g 0 Jan 1 2020 d", 040755, EntryKind::Other,
         EntryKind::Other},
        {"file that the long name shows as a link", "lrwxrwxrwx 1 u g 6 Jan 1 2020 f -> g", 0100644,
         EntryKind::Symlink, EntryKind::Symlink},
        {"no long name form: the name alone", "d", 040755, std::nullopt, EntryKind::Dir},
        {"no long name form: an odd mode letter", "drwxr-xr-q 2 u g 0 d", 040755, std::nullopt, EntryKind::Dir},
        {"no long name form: nothing after the mode but a letter", "lrwxrwxrwxz", 040755, std::nullopt,
         EntryKind::Dir},
        {"empty long name", "", 040755, std::nullopt, EntryKind::Dir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The long name is judged alone first, then inside a whole packet, which shows that
        // parse_names hands its verdict on to listed_entry.
        EXPECT_EQ(longname_kind(c.longname), c.shown);
        Writer w(proto::packet::name);
        w.u32(1).u32(1).string("n").string(c.longname).u32(proto::attr_flag::permissions).u32(c.mode);
        auto names = parse_names(reply_of(proto::packet::name, w.finish()));
        ASSERT_TRUE(names) << names.error();
        ASSERT_EQ(names->size(), 1u);
        EXPECT_EQ(listed_entry((*names)[0]).kind, c.kind);
    }
}

// Slashes at the end are dropped before the last part is taken: "/a/b/" becomes "/a/b" and gives
// "b". If nothing is left, as for "" and "///", the result is "/".
TEST(SftpEntryTest, BaseName) {
    struct Case { std::string_view in, out; };
    const Case cases[] = {{"/a/b/", "b"}, {"abc", "abc"}, {"/", "/"}, {"", "/"}, {"///", "/"}, {"/a/b", "b"}, {"a/", "a"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(base_name(c.in), c.out);
    }
}

}  // namespace
}  // namespace olvex::sftp
