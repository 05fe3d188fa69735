/*
 * Runs the remote operations of one browser connection as coroutines on its strand while the
 * calling thread waits. Callers queue on a ticket lock, so the session slot has one user at a
 * time. with_session fills an empty slot through the connector and replaces a lost session once.
 * list and stat then add full paths to the entries they get, and list sorts them with entry_order.
 */
#include "core/service/connection.hpp"

#include <algorithm>

#include <unicode/ustring.h>

#include "core/base/utf8.hpp"

namespace olvex::service {

std::string unicode_lower(std::string_view text) {
    // ICU refuses malformed UTF-8, so the text is repaired first; each failure below returns this
    // repaired text, not the raw input.
    std::string valid = utf8::repair(text);
    UErrorCode status = U_ZERO_ERROR;
    int32_t len16 = 0;
    // Each ICU step runs twice: a call without a buffer only measures, and its
    // U_BUFFER_OVERFLOW_ERROR is expected; the second call fills a buffer of that length. status
    // is reset in between because ICU functions do nothing when it already holds a failure.
    u_strFromUTF8(nullptr, 0, &len16, valid.data(), static_cast<int32_t>(valid.size()), &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return valid;
    std::u16string wide(static_cast<std::size_t>(len16), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8(wide.data(), len16, nullptr, valid.data(), static_cast<int32_t>(valid.size()), &status);
    if (U_FAILURE(status)) return valid;
    // Full mapping with the root locale: special casing included (one character may become more).
    status = U_ZERO_ERROR;
    // The length is measured again because it can grow: U+0130 becomes "i" plus U+0307, two units
    // from one.
    int32_t lower_len = u_strToLower(nullptr, 0, wide.data(), len16, "", &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return valid;
    std::u16string lower(static_cast<std::size_t>(lower_len), u'\0');
    status = U_ZERO_ERROR;
    u_strToLower(lower.data(), lower_len, wide.data(), len16, "", &status);
    if (U_FAILURE(status)) return valid;
    int32_t out_len = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &out_len, lower.data(), lower_len, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return valid;
    std::string out(static_cast<std::size_t>(out_len), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), out_len, nullptr, lower.data(), lower_len, &status);
    return U_FAILURE(status) ? valid : out;
}

bool entry_order(const PathEntry& a, const PathEntry& b) {
    bool a_dir = a.entry.kind == EntryKind::Dir;
    bool b_dir = b.entry.kind == EntryKind::Dir;
    if (a_dir != b_dir) return a_dir;
    // std::string compares char, which may be signed: compare as unsigned bytes.
    std::string la = unicode_lower(a.entry.name), lb = unicode_lower(b.entry.name);
    // As signed char, the first byte of "é", 0xC3, would be negative and sort before "z", 0x7A; as
    // an unsigned byte it sorts after.
    return std::lexicographical_compare(la.begin(), la.end(), lb.begin(), lb.end(), [](char x, char y) {
        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
    });
}

void Connection::FifoLock::lock() {
    std::unique_lock l(mutex_);
    // The ticket fixes the place in line: with serving_ at 3, a caller that draws 5 waits until
    // the holders of 3 and 4 have unlocked.
    std::uint64_t ticket = next_++;
    turn_.wait(l, [&] { return serving_ == ticket; });
}

void Connection::FifoLock::unlock() {
    {
        std::lock_guard l(mutex_);
        ++serving_;
    }
    // Wakes all waiters, since just one holds the next ticket; notify_one could wake a different
    // one, which would sleep again and leave the lock stalled.
    turn_.notify_all();
}

Connection::Connection(Runtime& runtime, ConnectOptions options, Transcript transcript, SessionPtr session,
                       Connector connector, asio::any_io_executor strand)
    : runtime_(runtime),
      strand_(strand ? std::move(strand) : runtime.lane_strand()),
      options_(std::move(options)),
      transcript_(std::move(transcript)),
      connector_(std::move(connector)),
      session_(std::move(session)) {}

Connection::~Connection() {
    // A session's sockets belong to the runtime's threads: drop it there, unless the runtime has
    // already stopped (then nothing else can touch it).
    if (session_ && !runtime_.stopped())
        asio::post(strand_, [s = std::shared_ptr<Session>(std::move(session_))] {});
}

// `op` may be called twice, so it must not use up its captures. A failed connect ends the call and
// leaves the slot empty, so the next operation tries to connect again.
template <class T, class Op>
Result<T> Connection::with_session(Op op) {
    std::lock_guard guard(lock_);
    // The captures live in the lambda object, not in the coroutine's frame; that temporary lasts
    // until block_on returns.
    return runtime_.block_on(strand_, [this, op]() -> Task<Result<T>> {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!session_) {
                auto s = co_await connector_(options_, transcript_);
                if (!s) co_return fail(std::move(s.error()));
                session_ = std::move(*s);
            }
            Result<T> r = co_await op(*session_);
            // Success, an error other than a lost connection, and whatever the second attempt
            // gives go to the caller unchanged.
            if (r || attempt == 1 || !r.error().is_lost_connection()) co_return r;
            transcript_.info("connection lost; reconnecting");
            session_.reset();
        }
        co_return fail(ErrorKind::Internal, "unreachable");
    }());
}

Result<std::string> Connection::home() {
    return with_session<std::string>([](Session& s) { return s.home(); });
}

Result<std::vector<PathEntry>> Connection::list(const std::string& path) {
    auto entries = with_session<std::vector<Entry>>([path](Session& s) { return s.list(path); });
    if (!entries) return fail(std::move(entries.error()));
    std::vector<PathEntry> out;
    out.reserve(entries->size());
    for (auto& e : *entries) {
        std::string full = join(path, e.name);
        out.push_back(PathEntry{std::move(e), std::move(full)});
    }
    // Names that differ only in case, such as "A" and "a", compare equal; the stable sort keeps
    // them in the session's order.
    std::stable_sort(out.begin(), out.end(), entry_order);
    return out;
}

Result<PathEntry> Connection::stat(const std::string& path) {
    auto entry = with_session<Entry>([path](Session& s) { return s.stat(path); });
    if (!entry) return fail(std::move(entry.error()));
    // The last part of the path is the name the session reports, not the one in the request.
    std::string full = join(parent(path), entry->name);
    return PathEntry{std::move(*entry), std::move(full)};
}

Status Connection::mkdir(const std::string& path) {
    return with_session<void>([path](Session& s) { return s.mkdir(path); });
}

Status Connection::remove(const std::string& path) {
    return with_session<void>([path](Session& s) { return delete_tree(s, path); });
}

Status Connection::rename(const std::string& from, const std::string& to) {
    return with_session<void>([from, to](Session& s) { return s.rename(from, to); });
}

void Connection::disconnect() {
    std::lock_guard guard(lock_);
    if (!session_) return;
    runtime_.block_on(strand_, [this]() -> Task<void> {
        // The slot is emptied before close is awaited, so the next operation finds no session
        // however the close goes.
        SessionPtr s = std::move(session_);
        co_await s->close();
    }());
}

std::ostream& operator<<(std::ostream& os, const Connection& c) {
    return os << "Connection { host: \"" << c.host() << "\", .. }";
}

}  // namespace olvex::service
