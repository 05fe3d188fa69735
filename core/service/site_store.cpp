#include "core/service/site_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <openssl/rand.h>

#include "core/base/utf8.hpp"

namespace olvex::service {

namespace fs = std::filesystem;

namespace {

// The writers in this process (any core, any thread) queue here before they take the folder's lock
// below. That lock alone would keep them apart too, since each write opens the lock file anew and
// flock excludes one open file from another even within a process; this one still holds where the
// file system cannot lock.
std::mutex& file_write_mutex() {
    static std::mutex m;
    return m;
}

Error saving_error(int err) { return Error::io_errno("saving sites", err); }

// Keeps every writer of one data folder, in any process, away from "sites.json" while another one
// reads, changes and rewrites it: two app instances may have cores on one folder, and a second
// writer that truncated the first one's temporary file during its rename would publish an empty or
// half written "sites.json", which no core can open again, while one that read the file before the
// other's rename would drop the other's change. The lock is an flock on "sites.json.lock" rather
// than on the folder itself because the lock file is opened for writing, which file systems that
// emulate flock with record locks (NFS) need. It is held for one change only (read, write, rename),
// never for a core's lifetime, and the kernel drops it when the descriptor closes or its process
// dies, so a killed writer leaves nothing that blocks the next one.
class FolderWriteLock {
public:
    [[nodiscard]] static Result<FolderWriteLock> take(const fs::path& lock_file) {
        int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return fail(saving_error(errno));
        FolderWriteLock lock(fd);
        while (::flock(fd, LOCK_EX) != 0) {
            int err = errno;
            if (err == EINTR) continue;
            // A file system without locks still saves, as before: the mutex above keeps this
            // process's writers apart, and only two processes saving at once can collide.
            if (err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS) break;
            return fail(saving_error(err));
        }
        return lock;
    }

    FolderWriteLock(FolderWriteLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FolderWriteLock(const FolderWriteLock&) = delete;
    FolderWriteLock& operator=(const FolderWriteLock&) = delete;
    FolderWriteLock& operator=(FolderWriteLock&&) = delete;
    ~FolderWriteLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    explicit FolderWriteLock(int fd) : fd_(fd) {}
    int fd_;
};

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(saving_error(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Error no_site(const std::string& id) { return Error(ErrorKind::NotFound, "no saved site " + id); }

}  // namespace

Result<std::string> new_site_id() {
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return fail(ErrorKind::Internal, "the random generator failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    return id;
}

namespace {

// The saved sites in `file`; a missing file is an empty list. A refusal names the file, and the
// reader's reason says where in it the fault is.
Result<std::vector<Site>> read_sites_file(const fs::path& file) {
    const std::string context = "reading saved sites: " + file.string();
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::vector<Site>();
        return fail(Error::io_errno(context, errno));
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return fail(Error::io_errno(context, err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    auto sites = read_sites(text);
    if (!sites) return fail(ErrorKind::Io, context + ": " + sites.error());
    return std::move(*sites);
}

// Writes `text` to `tmp`, flushes it, and renames it over `file`.
Status replace_file(const fs::path& tmp, const fs::path& file, std::string_view text) {
    // A temporary file left by a writer that died is simply truncated here.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(saving_error(errno));
    auto written = write_all(fd, text);
    // The new file must be on disk before it replaces the old one: a power loss must never leave
    // an empty "sites.json", which would lose every site.
    if (written && ::fsync(fd) != 0) written = fail(saving_error(errno));
    if (::close(fd) != 0 && written) written = fail(saving_error(errno));
    if (!written) return written;
    if (::rename(tmp.c_str(), file.c_str()) != 0) return fail(saving_error(errno));
    int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

Site* find_in(std::vector<Site>& sites, const std::string& id) {
    auto it = std::find_if(sites.begin(), sites.end(), [&](const Site& s) { return s.id == id; });
    return it == sites.end() ? nullptr : &*it;
}

}  // namespace

Result<SiteStore> SiteStore::open(const fs::path& data_dir) {
    std::error_code ec;
    fs::create_directories(data_dir, ec);
    if (ec || !fs::is_directory(data_dir)) {
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        return fail(Error::io("creating " + data_dir.string(), ec));
    }
    fs::path file = data_dir / "sites.json";
    auto sites = read_sites_file(file);
    if (!sites) return fail(std::move(sites.error()));
    return SiteStore(file, std::move(*sites));
}

SiteStore::SiteStore(fs::path sites_file, std::vector<Site> sites)
    : sites_file_(std::move(sites_file)), sites_(std::move(sites)) {}

SiteStore::SiteStore(SiteStore&& other) noexcept
    : sites_file_(std::move(other.sites_file_)), sites_(std::move(other.sites_)), logs_(std::move(other.logs_)) {}

std::vector<Site> SiteStore::sites() const {
    std::lock_guard lock(sites_mutex_);
    return sites_;
}

Result<Site> SiteStore::find_site(const std::string& id) const {
    std::lock_guard lock(sites_mutex_);
    for (const auto& s : sites_)
        if (s.id == id) return s;
    return fail(no_site(id));
}

Result<Site> SiteStore::save_site(Site site) {
    site.host = std::string(utf8::trim(site.host));
    if (site.host.empty()) return fail(ErrorKind::InvalidPath, "enter the server's host name");
    if (auto texts = check_site_texts(site); !texts) return fail(std::move(texts.error()));
    std::string new_id;
    if (site.id.empty()) {
        auto id = new_site_id();
        if (!id) return fail(std::move(id.error()));
        new_id = std::move(*id);
    }
    std::lock_guard lock(sites_mutex_);
    auto changed = change_sites([&](std::vector<Site>& sites) -> Status {
        if (site.id.empty()) {
            site.id = new_id;
            sites.push_back(site);
            return {};
        }
        Site* saved = find_in(sites, site.id);
        if (!saved) return fail(no_site(site.id));
        // A pin belongs to one server: another address or protocol must be trusted anew.
        if (saved->host != site.host || saved->port != site.port || saved->protocol != site.protocol) {
            site.host_key_sha256.reset();
            site.certificate_sha256.reset();
        }
        *saved = site;
        return {};
    });
    if (!changed) return fail(std::move(changed.error()));
    return site;
}

Status SiteStore::delete_site(const std::string& id) {
    std::lock_guard lock(sites_mutex_);
    auto deleted = change_sites([&](std::vector<Site>& sites) -> Status {
        if (std::erase_if(sites, [&](const Site& s) { return s.id == id; }) == 0) return fail(no_site(id));
        return {};
    });
    if (!deleted) return deleted;
    std::lock_guard logs_lock(logs_mutex_);
    logs_.erase(id);
    return {};
}

Result<Site> SiteStore::update_site(const std::string& id, const std::function<void(Site&)>& change) {
    std::lock_guard lock(sites_mutex_);
    Site result;
    auto changed = change_sites([&](std::vector<Site>& sites) -> Status {
        Site* saved = find_in(sites, id);
        if (!saved) return fail(no_site(id));
        change(*saved);
        result = *saved;
        return {};
    });
    if (!changed) return fail(std::move(changed.error()));
    return result;
}

Result<Site> SiteStore::trust_host_key(const std::string& id, const std::string& sha256) {
    return update_site(id, [&](Site& s) { s.host_key_sha256 = sha256; });
}

Result<Site> SiteStore::trust_certificate(const std::string& id, const std::string& sha256) {
    return update_site(id, [&](Site& s) { s.certificate_sha256 = sha256; });
}

Status SiteStore::stamp_connected(const std::string& id, std::int64_t unix_seconds) {
    auto stamped = update_site(id, [&](Site& s) { s.last_connected_unix = unix_seconds; });
    if (!stamped) return fail(std::move(stamped.error()));
    return {};
}

std::vector<LogLine> SiteStore::connect_log(const std::string& id) const {
    std::lock_guard lock(logs_mutex_);
    auto it = logs_.find(id);
    return it == logs_.end() ? std::vector<LogLine>() : it->second.lines();
}

void SiteStore::set_connect_log(const std::string& id, Transcript transcript) {
    std::lock_guard lock(logs_mutex_);
    logs_.insert_or_assign(id, std::move(transcript));
}

Status SiteStore::change_sites(const std::function<Status(std::vector<Site>&)>& change) {
    // The folder may have been removed since the store was opened; the data goes back into it.
    std::error_code ec;
    fs::create_directories(sites_file_.parent_path(), ec);
    if (ec) return fail(Error::io("saving sites", ec));
    fs::path tmp = sites_file_;
    tmp.replace_extension("json.tmp");
    fs::path lock_file = sites_file_;
    lock_file.replace_extension("json.lock");
    std::lock_guard write_lock(file_write_mutex());
    auto folder_lock = FolderWriteLock::take(lock_file);
    if (!folder_lock) return fail(std::move(folder_lock.error()));
    auto sites = read_sites_file(sites_file_);
    if (!sites) return fail(std::move(sites.error()));
    if (auto changed = change(*sites); !changed) {
        sites_ = std::move(*sites);
        return changed;
    }
    if (auto written = replace_file(tmp, sites_file_, write_sites(*sites)); !written) return written;
    sites_ = std::move(*sites);
    return {};
}

Result<ConnectOptions> connect_options(const Site& site, const SiteSecrets& secrets) {
    Auth auth;
    if (site.auth == AuthKind::Key) {
        if (!secrets.private_key || secrets.private_key->empty())
            return fail(ErrorKind::AuthFailed, "no private key is saved for this site");
        if (auto key = check_secret(*secrets.private_key, "a private key"); !key) return fail(std::move(key.error()));
        std::optional<std::string> passphrase;
        if (secrets.passphrase && !secrets.passphrase->empty()) {
            if (auto pass = check_secret(*secrets.passphrase, "a passphrase"); !pass)
                return fail(std::move(pass.error()));
            passphrase = secrets.passphrase;
        }
        auth = Auth::key(*secrets.private_key, std::move(passphrase));
    } else {
        std::string password = secrets.password.value_or("");
        if (auto pw = check_secret(password, "a password"); !pw) return fail(std::move(pw.error()));
        auth = Auth::password(std::move(password));
    }
    auto options = ConnectOptions::make(site.protocol, site.host, site.username, std::move(auth));
    options.port = site.port;
    options.trust.host_key_pin = site.host_key_sha256;
    options.trust.certificate_pin = site.certificate_sha256;
    options.trust.extra_ca_pems.clear();
    options.pasv_only = site.pasv_only;
    return options;
}

}  // namespace olvex::service
