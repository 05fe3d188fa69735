/*
 * Carries out folder and file operations by sending FTP commands through one owned FtpSession and
 * turning the replies into entries, values or errors. The commands share one control connection
 * and its working directory, so an operation that changes folder has to change back before the
 * next one runs. A tree listing goes from list_tree to confirm_folders, which visits the folder
 * between enter_folder and leave_folder and corrects the entry kinds that MLSD gave. Replies that
 * merely refuse are kept apart from failures that lose the connection, since several methods go on
 * after the first but stop at the second.
 */
#include <algorithm>
#include <charconv>
#include <map>
#include <string>

#include "core/base/ascii.hpp"
#include "core/ftp/session_adapter.hpp"
#include "core/proto/listing.hpp"

namespace olvex {

namespace ftp {

// The whole text has to be a number: "+1024" gives 1024, while "12 bytes", "-5", a lone "+" and a
// value over 64 bits give nullopt.
std::optional<std::uint64_t> parse_size(std::string_view text) {
    text = trim_ascii(text);
    // from_chars takes no leading plus sign, so one is removed here.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace ftp

// The methods use ftp_ without a null check, so the pointer must not be null.
FtpSessionAdapter::FtpSessionAdapter(std::unique_ptr<FtpSession> ftp) : ftp_(std::move(ftp)) {}

Task<Result<std::string>> FtpSessionAdapter::home() {
    auto reply = co_await ftp_->ensure_ready("PWD", {257});
    if (!reply) co_return fail(std::move(reply.error()));
    std::string text = reply->text();
    if (auto quoted = ftp::parse_quoted(text)) co_return std::move(*quoted);
    // Servers that do not quote: the text up to its first space.
    co_return text.substr(0, text.find(' '));
}

Task<Result<std::vector<Entry>>> FtpSessionAdapter::list(std::string path) {
    if (auto ok = check_sendable_path(path); !ok) co_return fail(std::move(ok.error()));
    auto entries = co_await ftp_->list(path);
    if (!entries) co_return entries;
    // The parsers already drop these; one rule here keeps every protocol the same.
    std::erase_if(*entries, [](const Entry& e) { return !is_safe_entry_name(e.name); });
    co_return entries;
}

Task<Result<std::vector<TreeEntry>>> FtpSessionAdapter::list_tree(std::string path) {
    ListingDetail detail;
    auto entries = co_await ftp_->list(path, &detail);
    if (!entries) co_return fail(std::move(entries.error()));
    std::vector<TreeEntry> out;
    // Unsafe names are skipped inside the loop, not erased beforehand, because detail.unique is
    // matched by index. If the second of three entries is unsafe, the third still gets unique[2];
    // erasing first would pair it with unique[1].
    for (std::size_t i = 0; i < entries->size(); ++i) {
        auto& e = (*entries)[i];
        if (!is_safe_entry_name(e.name)) continue;
        std::optional<std::string> unique;
        // A listing that came from LIST leaves detail.unique empty, so its entries carry no unique
        // fact.
        if (i < detail.unique.size()) unique = std::move(detail.unique[i]);
        out.push_back(TreeEntry{std::move(e), std::move(unique), std::nullopt});
    }
    if (detail.from_mlsd) {
        if (auto st = co_await confirm_folders(path, out); !st) co_return fail(std::move(st.error()));
    }
    co_return out;
}

// Checks each entry that MLSD called a folder against what LIST shows. A folder stays one only if
// LIST agrees; a link becomes Symlink; anything else becomes Other with the reason in doubt. A
// refused CWD or LIST therefore still gives success, with the unconfirmed folders marked, and only
// a lost connection or a failed return fails the call.
Task<Status> FtpSessionAdapter::confirm_folders(const std::string& path, std::vector<TreeEntry>& entries) {
    std::map<std::string, EntryKind, std::less<>> shown;
    auto all_shown = [&] {
        return std::all_of(entries.begin(), entries.end(), [&](const TreeEntry& e) {
            return e.entry.kind != EntryKind::Dir || shown.count(e.entry.name) > 0;
        });
    };
    // With no folders among the entries this is true at once, and no command is sent.
    if (all_shown()) co_return Status{};
    std::optional<std::string> refused;  // why LIST failed, while none has answered
    Status listed_all;                   // a failure that ends the check
    // LIST's argument is a pattern to some servers (Pure-FTPd splits it at spaces and expands "*",
    // "?" and "["), so the folder is entered and listed with no argument, then left at once.
    auto origin = co_await enter_folder(path);
    if (!origin) {
        if (is_lost(origin.error())) co_return fail(std::move(origin.error()));
        refused = origin.error().message;
    } else {
        bool answered = false;
        const bool passes[] = {false, true};  // "LIST", then "LIST -a"
        for (bool hidden : passes) {
            // The second pass runs only while a folder is still missing, for instance ".git" when
            // plain LIST leaves out dot names.
            if (all_shown()) break;
            auto listed = co_await ftp_->list_plain("", hidden);
            if (!listed) {
                if (is_lost(listed.error())) {
                    listed_all = fail(std::move(listed.error()));
                    break;
                }
                // Once a pass has answered, a later refusal is not recorded: a folder still
                // missing then reads "LIST does not show it".
                if (!answered) refused = "LIST failed: " + listed.error().message;
                continue;
            }
            answered = true;
            refused.reset();
            // emplace keeps the first kind seen for a name, so plain LIST wins over "LIST -a".
            for (auto& e : *listed) shown.emplace(std::move(e.name), e.kind);
        }
        // The return is tried before any error is looked at, so a pass that broke off cannot skip
        // it. The listing's own failure is then reported ahead of the return's.
        auto left = co_await leave_folder(*origin, path);
        if (!listed_all) co_return listed_all;
        if (!left) co_return left;
    }
    for (auto& e : entries) {
        if (e.entry.kind != EntryKind::Dir) continue;
        auto it = shown.find(e.entry.name);
        if (it != shown.end() && it->second == EntryKind::Dir) continue;
        if (it != shown.end() && it->second == EntryKind::Symlink) {
            e.entry.kind = EntryKind::Symlink;
            continue;
        }
        e.entry.kind = EntryKind::Other;
        e.doubt = it != shown.end() ? "LIST does not show it as a folder" : refused ? *refused : "LIST does not show it";
    }
    co_return Status{};
}

// The error kinds that end a folder check; other kinds count as the server's refusal and end up as
// an entry's doubt.
bool FtpSessionAdapter::is_lost(const Error& e) {
    return e.kind == ErrorKind::Network || e.kind == ErrorKind::Timeout || e.kind == ErrorKind::Cancelled;
}

// Success without a value means the path was empty and no CWD was sent, so there is nothing to
// undo. Otherwise the value is the folder leave_folder must go back to.
Task<Result<std::optional<std::string>>> FtpSessionAdapter::enter_folder(const std::string& path) {
    if (path.empty()) co_return std::optional<std::string>();
    // The session stays in the folder it signed in to, save for these visits: learnt once, it
    // holds for the session's life.
    if (!origin_) {
        // PWD has to come before the CWD below; afterwards it would name the visited folder.
        auto here = co_await home();
        // The kind is kept while the message is reworded, so is_lost still works on the result.
        if (!here) co_return fail(here.error().kind, "PWD failed: " + here.error().message);
        origin_ = std::move(*here);
    }
    auto cwd = co_await ftp_->ensure_ready("CWD " + path, {200, 250});
    if (!cwd) co_return fail(cwd.error().kind, "CWD failed: " + cwd.error().message);
    co_return origin_;
}

Task<Status> FtpSessionAdapter::leave_folder(const std::optional<std::string>& origin, const std::string& path) {
    if (!origin) co_return Status{};
    auto back = co_await ftp_->ensure_ready("CWD " + *origin, {200, 250});
    if (back) co_return Status{};
    // A session left in another folder would take a relative path elsewhere: it is not used again.
    ftp_->mark_out_of_step();
    // The kind is Network even if the server merely refused the CWD, so that is_lost counts it as
    // lost.
    co_return fail(ErrorKind::Network, "could not return to " + *origin + " after listing " + path + ": " +
                                           back.error().message);
}

Task<Result<Entry>> FtpSessionAdapter::stat(std::string path) {
    if (auto ok = check_sendable_path(path); !ok) co_return fail(std::move(ok.error()));
    // The root is answered below without a command, so this check is what stops an out-of-step
    // session from answering it.
    if (auto st = ftp_->ready(); !st) co_return fail(std::move(st.error()));
    std::string_view trimmed = path;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    // An empty path, "/" and "///" all end up here.
    if (trimmed.empty()) {
        Entry root;
        root.name = "/";
        root.kind = EntryKind::Dir;
        co_return root;
    }
    // For "/a/b/" the trimmed text is "/a/b" and the name is "b"; a path without a slash is its
    // own name.
    auto slash = trimmed.rfind('/');
    std::string name(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
    std::string folder = parent(trimmed);

    // Where MLST is offered its answer is final: a refusal is returned as the error, with no fall
    // back to SIZE or a listing.
    if (ftp_->features().mlst) {
        auto reply = co_await ftp_->command("MLST " + path);
        if (!reply) co_return fail(std::move(reply.error()));
        if (reply->code != 250) co_return fail(ftp::reply_error("MLST " + path, *reply));
        co_return ftp::mlst_result(ftp::with_name(ftp::first_mlst_entry(reply->lines), std::move(name)));
    }

    auto size = co_await ftp_->command("SIZE " + path);
    if (!size) co_return fail(std::move(size.error()));
    if (size->code == 213) {
        Entry entry;
        entry.name = std::move(name);
        entry.kind = EntryKind::File;
        // A size that does not parse leaves the field empty and does not fail the call.
        entry.size = ftp::parse_size(size->text());
        auto mdtm = co_await ftp_->command("MDTM " + path);
        // The time is optional: if MDTM fails or is refused, the entry is returned without it.
        if (mdtm && mdtm->code == 213) entry.modified = listing::parse_ftp_time(trim_ascii(mdtm->text()));
        co_return entry;
    }
    // Not a plain file (or no SIZE): the parent's listing tells.
    auto entries = co_await ftp_->list(folder);
    if (!entries) co_return fail(std::move(entries.error()));
    for (auto& e : *entries)
        if (e.name == name) co_return std::move(e);
    co_return fail(ErrorKind::NotFound, path + " does not exist");
}

Task<Result<std::optional<std::int64_t>>> FtpSessionAdapter::modified_time(std::string path) {
    if (auto ok = check_sendable_path(path); !ok) co_return fail(std::move(ok.error()));
    if (ftp_->features().mlst) co_return co_await Session::modified_time(std::move(path));
    if (auto st = ftp_->ready(); !st) co_return fail(std::move(st.error()));
    auto mdtm = co_await ftp_->command("MDTM " + path);
    if (!mdtm) co_return fail(std::move(mdtm.error()));
    // A refusal means the time is not known, which is success without a value; an error is
    // returned only when no reply could be had.
    if (mdtm->code != 213) co_return std::nullopt;
    co_return listing::parse_ftp_time(trim_ascii(mdtm->text()));
}

Task<Status> FtpSessionAdapter::mkdir(std::string path) {
    if (auto ok = check_sendable_path(path); !ok) co_return ok;
    auto reply = co_await ftp_->ensure_ready("MKD " + path, {257});
    // Any failure of MKD passes through mkdir_refusal, which is given this session and the path
    // and supplies the error to return.
    if (!reply) co_return fail(co_await mkdir_refusal(*this, std::move(path), std::move(reply.error())));
    co_return Status{};
}

Task<Status> FtpSessionAdapter::rmdir(std::string path) {
    if (auto ok = check_sendable_path(path); !ok) co_return ok;
    auto reply = co_await ftp_->ensure_ready("RMD " + path, {250});
    if (!reply) co_return fail(std::move(reply.error()));
    co_return Status{};
}

Task<Status> FtpSessionAdapter::remove_file(std::string path) {
    if (auto ok = check_sendable_path(path); !ok) co_return ok;
    auto reply = co_await ftp_->ensure_ready("DELE " + path, {250});
    if (!reply) co_return fail(std::move(reply.error()));
    co_return Status{};
}

Task<Status> FtpSessionAdapter::rename(std::string from, std::string to) {
    // Both paths are checked before RNFR goes out, so an unsendable target cannot leave a rename
    // half begun on the server.
    for (std::string_view path : {std::string_view(from), std::string_view(to)})
        if (auto ok = check_sendable_path(path); !ok) co_return ok;
    auto rnfr = co_await ftp_->ensure_ready("RNFR " + from, {350});
    if (!rnfr) co_return fail(std::move(rnfr.error()));
    // RNTO must directly follow the 350 reply to RNFR; no other command may come between them.
    auto rnto = co_await ftp_->ensure_ready("RNTO " + to, {250});
    if (!rnto) co_return fail(std::move(rnto.error()));
    co_return Status{};
}

Task<Status> FtpSessionAdapter::set_mtime(std::string path, std::int64_t unix_seconds) {
    if (auto ok = check_sendable_path(path); !ok) co_return ok;
    // Without MFMT among the features the call fails here and nothing is sent.
    if (!ftp_->features().mfmt) co_return fail(ErrorKind::Unsupported, "the server cannot set modification times (no MFMT)");
    auto reply = co_await ftp_->ensure_ready("MFMT " + listing::format_ftp_time(unix_seconds) + " " + path, {213});
    if (!reply) co_return fail(std::move(reply.error()));
    co_return Status{};
}

Task<void> FtpSessionAdapter::close() { co_await ftp_->quit(); }

std::ostream& operator<<(std::ostream& os, const FtpSessionAdapter& s) {
    return os << "FtpSessionAdapter { " << s.ftp() << " }";
}

}  // namespace olvex
