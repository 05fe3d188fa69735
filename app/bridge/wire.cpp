/*
 * Turns the bridge's value types into JSON and back, and hashes them. Reading goes through
 * Wire<T>::read, where an ObjectReader fills the fields one by one and a failure is a WireError
 * holding a path and a reason; writing goes through the to_json overloads, which use the same
 * member names. One table of texts per enumeration serves both directions, so a renamed case
 * changes in one place, while a renamed member must change in both its reader and its writer. The
 * hashes feed each field in turn into a running seed.
 */
#include "bridge/wire.hpp"

#include <array>
#include <limits>
#include <utility>

namespace olvex::app {

namespace {

// The texts of an enumeration, in declared order.
template <class E>
struct Names;
// The index of a text is the numeric value of its case, since text() and caseOf() cast between the
// two. The enumeration must count up from 0 without gaps in this same order; a swap on one side
// alone still compiles and gives the wrong case.
template <>
struct Names<Protocol> {
    static constexpr const char* type = "Protocol";
    static constexpr std::array<const char*, 4> texts = {"sftp", "ftpsExplicit", "ftpsImplicit", "ftp"};
};
template <>
struct Names<AuthKind> {
    static constexpr const char* type = "AuthKind";
    static constexpr std::array<const char*, 2> texts = {"password", "key"};
};
template <>
struct Names<EntryKind> {
    static constexpr const char* type = "EntryKind";
    static constexpr std::array<const char*, 4> texts = {"file", "dir", "symlink", "other"};
};
template <>
struct Names<TransferDirection> {
    static constexpr const char* type = "TransferDirection";
    static constexpr std::array<const char*, 2> texts = {"upload", "download"};
};
template <>
struct Names<Collision> {
    static constexpr const char* type = "Collision";
    static constexpr std::array<const char*, 4> texts = {"overwrite", "resume", "skip", "rename"};
};
template <>
struct Names<LogDirection> {
    static constexpr const char* type = "LogDirection";
    static constexpr std::array<const char*, 4> texts = {"sent", "received", "info", "error"};
};
// Has no `type` name, because this enumeration is not read through readEnum:
// Wire<TransferState>::read looks up the tag and words its own failure.
template <>
struct Names<TransferState::Type> {
    static constexpr std::array<const char*, 7> texts = {"queued",  "running",   "paused", "done",
                                                         "skipped", "cancelled", "failed"};
};

// Indexes without a check, so `v` must be a declared case. Protocol value 2 gives "ftpsImplicit".
template <class E>
const char* text(E v) {
    return Names<E>::texts[static_cast<std::size_t>(v)];
}

// The reverse of text(). The comparison is exact, so "sftp" gives case 0 while "SFTP" gives
// nothing.
template <class E>
std::optional<E> caseOf(std::string_view s) {
    for (std::size_t i = 0; i < Names<E>::texts.size(); ++i)
        if (s == Names<E>::texts[i]) return static_cast<E>(i);
    return std::nullopt;
}

// An enumeration member: a text that names one of the cases exactly. The text is quoted in the
// failure, which is safe: it is the core's name for a case, never user data.
template <class E>
WireRead<E> readEnum(const Json& v) {
    // The path stays empty in both failures, since a value does not know which member holds it;
    // under() puts the names in front later. The text "scp" read as a Protocol fails with: unknown
    // Protocol "scp".
    if (!v.is_string()) return tl::unexpected(wire::wrongKind("a text", v));
    const auto& s = v.get_ref<const std::string&>();
    if (auto e = caseOf<E>(s)) return *e;
    return tl::unexpected(WireError{"", std::string("unknown ") + Names<E>::type + " \"" + s + "\""});
}

// The "type" member of a tagged union: a text, compared exactly with the case names.
const std::string* unionTag(wire::ObjectReader& r) {
    // The returned pointer points into the JSON being read, so it is good only as long as that
    // value lives. A tag of the wrong kind is recorded in `r` before null is returned, which lets
    // the caller end with r.finish().
    const Json* tag = r.find("type");
    if (!tag) return nullptr;
    if (!tag->is_string()) {
        r.fail(wire::wrongKind("a text", *tag).under("type"));
        return nullptr;
    }
    return &tag->get_ref<const std::string&>();
}

// "Too many digits" belongs here because nlohmann parses an integer that fits no 64-bit type as a
// float: 18446744073709551616 arrives that way.
const char* const integerWanted = "expected an integer, found a number with a fraction, an exponent or too many digits";

// Every integer field goes through here: a flag is not a number to nlohmann's type tests, and a
// number with a fraction or an exponent arrives as a float even when its value is whole.
template <class Int>
WireRead<Int> readInteger(const Json& v, const char* range) {
    // Comes before the integer test so that 1.5 or 1e3 gets the precise message; wrongKind would
    // say "expected an integer, found a number".
    if (v.is_number_float()) return tl::unexpected(WireError{"", integerWanted});
    if (!v.is_number_integer()) return tl::unexpected(wire::wrongKind("an integer", v));
    const auto outOfRange = [&] { return tl::unexpected(WireError{"", std::string("out of range for ") + range}); };
    // The parser stores whole numbers from 0 up as unsigned and negative ones as signed, and each
    // is compared in its own type. For a 16-bit field 65535 passes and 70000 fails. For a signed
    // 64-bit field 9223372036854775808 fails here, before the cast could turn it negative.
    if (v.is_number_unsigned()) {
        const std::uint64_t u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return outOfRange();
        return static_cast<Int>(u);
    }
    // What is left is stored as signed: a negative number from the parser, or a signed value put
    // into the JSON by code.
    const std::int64_t i = v.get<std::int64_t>();
    // int64_t is the one signed type read here and holds every value of `i`, so only the unsigned
    // types need a test.
    if constexpr (std::is_unsigned_v<Int>) {
        // Must come before the cast below: -1 cast to 64 unsigned bits is the largest value there
        // is, which would pass the limit of a uint64_t field.
        if (i < 0) return outOfRange();
        if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            return outOfRange();
    }
    return static_cast<Int>(i);
}

// Combines hashes field by field, in declared order.
struct Hasher {
    size_t seed;
    template <class T>
    Hasher& add(const T& v) {
        using ::qHash;
        // The old seed goes into the sum through its shifts, so order counts: the same two texts
        // in swapped fields normally give another hash. Each value is hashed with seed 0, because
        // the running seed is mixed in here.
        seed ^= qHash(v, 0) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        return *this;
    }
    // The presence flag goes in before the value. Without it, an absent field would leave no
    // trace, and a value could move to a neighbouring optional field without changing the hash.
    template <class T>
    Hasher& add(const std::optional<T>& v) {
        add(v.has_value());
        if (v) add(*v);
        return *this;
    }
};

}  // namespace

// ---- enumerations ----

QString rawValue(Protocol v) { return QString::fromLatin1(text(v)); }
// The texts in the tables are plain ASCII, so fromLatin1 converts them exactly.
QString rawValue(AuthKind v) { return QString::fromLatin1(text(v)); }
QString rawValue(EntryKind v) { return QString::fromLatin1(text(v)); }
QString rawValue(TransferDirection v) { return QString::fromLatin1(text(v)); }
QString rawValue(Collision v) { return QString::fromLatin1(text(v)); }
QString rawValue(LogDirection v) { return QString::fromLatin1(text(v)); }
QString rawValue(TransferState::Type v) { return QString::fromLatin1(text(v)); }

template <class E>
std::optional<E> fromRawValue(const QString& s) {
    return caseOf<E>(s.toStdString());
}
// The template's body is in this file, so other files can use it only for the types listed here. A
// new enumeration needs its own line, or its callers fail to link.
template std::optional<Protocol> fromRawValue<Protocol>(const QString&);
template std::optional<AuthKind> fromRawValue<AuthKind>(const QString&);
template std::optional<EntryKind> fromRawValue<EntryKind>(const QString&);
template std::optional<TransferDirection> fromRawValue<TransferDirection>(const QString&);
template std::optional<Collision> fromRawValue<Collision>(const QString&);
template std::optional<LogDirection> fromRawValue<LogDirection>(const QString&);

// ---- reading ----

WireError WireError::under(const std::string& member) const {
    // Builds the path from the inside out, and the empty case must go first because front() needs
    // a character. A failure at "port" under "[2]" becomes "[2].port", and that under "items"
    // becomes "items[2].port": a dot goes before a name but not before a bracket.
    if (path.empty()) return WireError{member, what};
    return WireError{path.front() == '[' ? member + path : member + "." + path, what};
}

namespace wire {

std::string kindName(const Json& v) {
    // The three number types share one name, so a message that depends on the sort of number has
    // to be worded elsewhere, as readInteger does. The default takes binary and discarded values.
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a flag";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "a number";
        case Json::value_t::string: return "a text";
        case Json::value_t::array: return "a list";
        case Json::value_t::object: return "an object";
        default: return "an unreadable value";
    }
}

// Names only the kind of the value found, not its content, so a password or key of the wrong kind
// does not end up in an error text.
WireError wrongKind(const char* expected, const Json& found) {
    return WireError{"", std::string("expected ") + expected + ", found " + kindName(found)};
}

}  // namespace wire

// The second argument completes the message: 70000 fails with "out of range for an unsigned 16-bit
// integer".
WireRead<std::uint16_t> Wire<std::uint16_t>::read(const Json& v) {
    return readInteger<std::uint16_t>(v, "an unsigned 16-bit integer");
}
WireRead<std::uint32_t> Wire<std::uint32_t>::read(const Json& v) {
    return readInteger<std::uint32_t>(v, "an unsigned 32-bit integer");
}
WireRead<std::uint64_t> Wire<std::uint64_t>::read(const Json& v) {
    return readInteger<std::uint64_t>(v, "an unsigned 64-bit integer");
}
WireRead<std::int64_t> Wire<std::int64_t>::read(const Json& v) {
    return readInteger<std::int64_t>(v, "a signed 64-bit integer");
}

// Only JSON's true and false pass; 0, 1 and "true" are failures.
WireRead<bool> Wire<bool>::read(const Json& v) {
    if (!v.is_boolean()) return tl::unexpected(wire::wrongKind("a flag", v));
    return v.get<bool>();
}

WireRead<QString> Wire<QString>::read(const Json& v) {
    if (!v.is_string()) return tl::unexpected(wire::wrongKind("a text", v));
    const auto& s = v.get_ref<const std::string&>();
    // The length is passed along, so a text with a NUL inside is converted whole instead of ending
    // there.
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

WireRead<Protocol> Wire<Protocol>::read(const Json& v) { return readEnum<Protocol>(v); }
WireRead<AuthKind> Wire<AuthKind>::read(const Json& v) { return readEnum<AuthKind>(v); }
WireRead<EntryKind> Wire<EntryKind>::read(const Json& v) { return readEnum<EntryKind>(v); }
WireRead<TransferDirection> Wire<TransferDirection>::read(const Json& v) { return readEnum<TransferDirection>(v); }
WireRead<Collision> Wire<Collision>::read(const Json& v) { return readEnum<Collision>(v); }
WireRead<LogDirection> Wire<LogDirection>::read(const Json& v) { return readEnum<LogDirection>(v); }

// The calls are not tested one by one: the reader keeps what went wrong, and finish() makes the
// value or the failure from it. A member added here also belongs in to_json and qHash for Site.
WireRead<Site> Wire<Site>::read(const Json& v) {
    wire::ObjectReader r(v);
    Site s;
    r.required("id", s.id);
    r.required("name", s.name);
    r.required("protocol", s.protocol);
    r.required("host", s.host);
    r.required("port", s.port);
    r.required("username", s.username);
    r.required("auth", s.auth);
    r.required("initialPath", s.initialPath);
    r.optional("hostKeySha256", s.hostKeySha256);
    r.optional("certificateSha256", s.certificateSha256);
    r.required("pasvOnly", s.pasvOnly);
    r.optional("lastConnectedUnix", s.lastConnectedUnix);
    return r.finish(std::move(s));
}

// Every member is optional, so an empty object is a valid reading with no secret set.
WireRead<SiteSecrets> Wire<SiteSecrets>::read(const Json& v) {
    wire::ObjectReader r(v);
    SiteSecrets s;
    r.optional("password", s.password);
    r.optional("privateKey", s.privateKey);
    r.optional("passphrase", s.passphrase);
    return r.finish(std::move(s));
}

WireRead<Entry> Wire<Entry>::read(const Json& v) {
    wire::ObjectReader r(v);
    Entry e;
    r.required("name", e.name);
    r.required("path", e.path);
    r.required("kind", e.kind);
    r.optional("size", e.size);
    r.optional("modifiedUnix", e.modifiedUnix);
    r.optional("permissions", e.permissions);
    return r.finish(std::move(e));
}

WireRead<TransferState> Wire<TransferState>::read(const Json& v) {
    wire::ObjectReader r(v);
    const std::string* tag = unionTag(r);
    // Without a tag there is no case to read, so the empty state is only a filler that lets
    // finish() report what the reader holds.
    if (!tag) return r.finish(TransferState{});
    const auto type = caseOf<TransferState::Type>(*tag);
    // Returned directly, not through `r`, so the path is written by hand. When the state sits
    // inside a transfer item, under("state") turns it into "state.type".
    if (!type) return tl::unexpected(WireError{"type", "unknown transfer state"});
    // `code` and `message` start empty and stay so for every case but failed.
    TransferState s{*type, {}, {}};
    // Members of other cases, and any other members, are not looked at.
    if (*type == TransferState::Type::failed) {
        r.required("code", s.code);
        r.required("message", s.message);
    }
    return r.finish(std::move(s));
}

WireRead<TransferItem> Wire<TransferItem>::read(const Json& v) {
    wire::ObjectReader r(v);
    TransferItem t;
    r.required("id", t.id);
    r.required("siteId", t.siteId);
    r.required("direction", t.direction);
    r.required("remote", t.remote);
    r.required("local", t.local);
    r.required("name", t.name);
    r.required("isFolder", t.isFolder);
    r.optional("totalBytes", t.totalBytes);
    r.required("doneBytes", t.doneBytes);
    r.required("bytesPerSecond", t.bytesPerSecond);
    // Runs the TransferState reader above on the nested object, so a failed item without a "code"
    // is refused as a whole.
    r.required("state", t.state);
    r.optional("parentId", t.parentId);
    return r.finish(std::move(t));
}

WireRead<LogLine> Wire<LogLine>::read(const Json& v) {
    wire::ObjectReader r(v);
    LogLine l;
    r.required("tsMs", l.tsMs);
    r.required("direction", l.direction);
    r.required("text", l.text);
    return r.finish(std::move(l));
}

WireRead<GeneratedKey> Wire<GeneratedKey>::read(const Json& v) {
    wire::ObjectReader r(v);
    GeneratedKey k;
    r.required("privateOpenssh", k.privateOpenssh);
    r.required("publicOpenssh", k.publicOpenssh);
    r.required("fingerprint", k.fingerprint);
    return r.finish(std::move(k));
}

// The tag decides which members are looked for. The two cases share the name "sha256", but the
// rest differ, so each fills its own struct before it is moved into the variant.
WireRead<TrustPrompt> Wire<TrustPrompt>::read(const Json& v) {
    wire::ObjectReader r(v);
    const std::string* tag = unionTag(r);
    if (!tag) return r.finish(TrustPrompt{});
    if (*tag == "hostKey") {
        HostKeyPrompt p;
        r.required("algorithm", p.algorithm);
        r.required("sha256", p.sha256);
        r.optional("expected", p.expected);
        return r.finish(TrustPrompt{std::move(p)});
    }
    if (*tag == "certificate") {
        CertificatePrompt p;
        r.required("sha256", p.sha256);
        r.required("subject", p.subject);
        r.required("issuer", p.issuer);
        r.required("reason", p.reason);
        r.optional("notAfterUnix", p.notAfterUnix);
        return r.finish(TrustPrompt{std::move(p)});
    }
    return tl::unexpected(WireError{"type", "unknown trust prompt"});
}

// ---- writing ----

void to_json(Json& j, Protocol v) { j = text(v); }
// Without these overloads nlohmann would write an enumeration as its number, which readEnum
// refuses because it wants a text.
void to_json(Json& j, AuthKind v) { j = text(v); }
void to_json(Json& j, EntryKind v) { j = text(v); }
void to_json(Json& j, TransferDirection v) { j = text(v); }
void to_json(Json& j, Collision v) { j = text(v); }
void to_json(Json& j, LogDirection v) { j = text(v); }

namespace {
// An absent value leaves no key at all, unlike in a trust prompt, where it is written as null.
template <class T>
void putIfPresent(Json& j, const char* key, const std::optional<T>& v) {
    if (v) j[key] = *v;
}
}  // namespace

void to_json(Json& j, const Site& s) {
    // Drops whatever `j` held and makes it an object before the members go in.
    j = Json::object();
    j["id"] = s.id;
    j["name"] = s.name;
    j["protocol"] = s.protocol;
    j["host"] = s.host;
    j["port"] = s.port;
    j["username"] = s.username;
    j["auth"] = s.auth;
    j["initialPath"] = s.initialPath;
    putIfPresent(j, "hostKeySha256", s.hostKeySha256);
    putIfPresent(j, "certificateSha256", s.certificateSha256);
    j["pasvOnly"] = s.pasvOnly;
    putIfPresent(j, "lastConnectedUnix", s.lastConnectedUnix);
}

void to_json(Json& j, const SiteSecrets& s) {
    // Needed for more than tidiness: with no secret set, nothing below writes to `j`, and a fresh
    // value would go out as null instead of {}.
    j = Json::object();
    putIfPresent(j, "password", s.password);
    putIfPresent(j, "privateKey", s.privateKey);
    putIfPresent(j, "passphrase", s.passphrase);
}

void to_json(Json& j, const Entry& e) {
    j = Json::object();
    j["name"] = e.name;
    j["path"] = e.path;
    j["kind"] = e.kind;
    putIfPresent(j, "size", e.size);
    putIfPresent(j, "modifiedUnix", e.modifiedUnix);
    putIfPresent(j, "permissions", e.permissions);
}

void to_json(Json& j, const TransferState& s) {
    j = Json::object();
    // Written with text() because TransferState::Type has no to_json of its own here; assigned
    // directly it would become a number.
    j["type"] = text(s.type);
    // The same condition as in the reader. A `code` or `message` left in a state of another case
    // is not written.
    if (s.type == TransferState::Type::failed) {
        j["code"] = s.code;
        j["message"] = s.message;
    }
}

void to_json(Json& j, const TransferItem& t) {
    j = Json::object();
    j["id"] = t.id;
    j["siteId"] = t.siteId;
    j["direction"] = t.direction;
    j["remote"] = t.remote;
    j["local"] = t.local;
    j["name"] = t.name;
    j["isFolder"] = t.isFolder;
    putIfPresent(j, "totalBytes", t.totalBytes);
    j["doneBytes"] = t.doneBytes;
    j["bytesPerSecond"] = t.bytesPerSecond;
    j["state"] = t.state;
    putIfPresent(j, "parentId", t.parentId);
}

void to_json(Json& j, const LogLine& l) {
    // nlohmann makes an object of a braced list when each element is a pair that starts with a
    // text; otherwise the list would become an array.
    j = Json{{"tsMs", l.tsMs}, {"direction", l.direction}, {"text", l.text}};
}

void to_json(Json& j, const GeneratedKey& k) {
    j = Json{{"privateOpenssh", k.privateOpenssh}, {"publicOpenssh", k.publicOpenssh}, {"fingerprint", k.fingerprint}};
}

// The last member of each case is written even when absent, as null.
void to_json(Json& j, const TrustPrompt& p) {
    // Both branches must have the type Json for the conditional to compile. The lambda is generic
    // because it serves a text in one case and a number in the other.
    const auto orNull = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
    if (const auto* h = std::get_if<HostKeyPrompt>(&p)) {
        j = Json{{"type", "hostKey"}, {"algorithm", h->algorithm}, {"sha256", h->sha256}, {"expected", orNull(h->expected)}};
    } else {
        // Relies on the variant having just these two cases. A third one would make std::get throw
        // std::bad_variant_access until it gets a branch of its own.
        const auto& c = std::get<CertificatePrompt>(p);
        j = Json{{"type", "certificate"}, {"sha256", c.sha256},   {"subject", c.subject},
                 {"issuer", c.issuer},    {"reason", c.reason},   {"notAfterUnix", orNull(c.notAfterUnix)}};
    }
}

// ---- hashing ----

size_t qHash(Protocol v, size_t seed) { return ::qHash(rawValue(v), seed); }
// Hashes the text, not the position, so reordering the cases keeps the hash. The qualified ::qHash
// picks Qt's overload for QString.
size_t qHash(AuthKind v, size_t seed) { return ::qHash(rawValue(v), seed); }
size_t qHash(EntryKind v, size_t seed) { return ::qHash(rawValue(v), seed); }
size_t qHash(TransferDirection v, size_t seed) { return ::qHash(rawValue(v), seed); }
size_t qHash(Collision v, size_t seed) { return ::qHash(rawValue(v), seed); }
size_t qHash(LogDirection v, size_t seed) { return ::qHash(rawValue(v), seed); }

// Values that compare equal must hash equal, so only fields that take part in the comparison may
// be added. Leaving one out would merely cause more collisions. The order of the calls is part of
// the result.
size_t qHash(const Site& s, size_t seed) {
    return Hasher{seed}
        .add(s.id).add(s.name).add(s.protocol).add(s.host).add(s.port).add(s.username).add(s.auth)
        .add(s.initialPath).add(s.hostKeySha256).add(s.certificateSha256).add(s.pasvOnly).add(s.lastConnectedUnix)
        .seed;
}
// The presence flags matter most here: "x" as the password adds 1, "x", 0, 0, and "x" as the
// passphrase adds 0, 0, 1, "x".
size_t qHash(const SiteSecrets& s, size_t seed) {
    return Hasher{seed}.add(s.password).add(s.privateKey).add(s.passphrase).seed;
}
size_t qHash(const Entry& e, size_t seed) {
    return Hasher{seed}.add(e.name).add(e.path).add(e.kind).add(e.size).add(e.modifiedUnix).add(e.permissions).seed;
}
// The position of the case, then its data.
size_t qHash(const TransferState& s, size_t seed) {
    Hasher h{seed};
    h.add(static_cast<int>(s.type));
    // Only a failed state hashes its data, matching what is read and written. For the other cases
    // the position alone decides.
    if (s.type == TransferState::Type::failed) h.add(s.code).add(s.message);
    return h.seed;
}
// Takes in the progress fields too, so a later snapshot of the same transfer hashes differently.
// To find a transfer again, use its id as the key, not the whole item.
size_t qHash(const TransferItem& t, size_t seed) {
    return Hasher{seed}
        .add(t.id).add(t.siteId).add(t.direction).add(t.remote).add(t.local).add(t.name).add(t.isFolder)
        .add(t.totalBytes).add(t.doneBytes).add(t.bytesPerSecond).add(t.state).add(t.parentId)
        .seed;
}
size_t qHash(const LogLine& l, size_t seed) { return Hasher{seed}.add(l.tsMs).add(l.direction).add(l.text).seed; }
size_t qHash(const GeneratedKey& k, size_t seed) {
    return Hasher{seed}.add(k.privateOpenssh).add(k.publicOpenssh).add(k.fingerprint).seed;
}
// Argument-dependent lookup finds this overload through the namespace of the variant's
// alternatives. The index goes in first, so the two cases stay apart even where their texts agree.
size_t qHash(const TrustPrompt& p, size_t seed) {
    Hasher h{seed};
    h.add(static_cast<int>(p.index()));
    if (const auto* k = std::get_if<HostKeyPrompt>(&p)) {
        h.add(k->algorithm).add(k->sha256).add(k->expected);
    } else {
        const auto& c = std::get<CertificatePrompt>(p);
        h.add(c.sha256).add(c.subject).add(c.issuer).add(c.reason).add(c.notAfterUnix);
    }
    return h.seed;
}
size_t qHash(const OlvexError& e, size_t seed) { return Hasher{seed}.add(e.code).add(e.message).add(e.trust).seed; }

}  // namespace olvex::app
