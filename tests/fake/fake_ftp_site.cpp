/*
 * Serves an in-memory tree of folders and files over FTP to several clients at once. One thread
 * accepts; each control connection gets a thread in serve(), which reads lines and passes them to
 * handle() until that gives false. RETR and LIST take their data connection from the listener that
 * EPSV or PASV left in the Conn. The tree, the command logs, the planned cuts and the set of open
 * descriptors are shared under the mutex, which is released before a reply or data is sent. stop()
 * shuts the tracked descriptors down, so blocked threads come back and can be joined.
 */
#include "tests/fake/fake_ftp_site.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace olvex::test {

namespace {

constexpr int data_wait_ms = 10000;     // one wait on a data connection at most
constexpr int control_wait_ms = 30000;  // an idle control connection is closed after this
constexpr int accept_step_ms = 50;      // the accept loop looks for stop() this often
constexpr std::size_t max_line = 65536;

// True on an error or hang-up as well as on the wanted event; the recv, send or accept that
// follows then reports it. False on a timeout or a failed poll.
bool wait_for(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    int r = 0;
    do r = ::poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    return r > 0;
}

// Non-blocking sends, each after a bounded wait: a client that stops reading cannot hold the
// server for longer than one wait.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        if (!wait_for(fd, POLLOUT, data_wait_ms)) return false;
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the
        // test process. A partial send is normal, and the loop goes on with the rest.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A listening socket on 127.0.0.1 and a port of the kernel's choice.
int listen_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still zero, so bind picks the port, and getsockname writes the chosen one back
    // into `a`, in network byte order.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Before a RST, the bytes already sent reach the client's kernel (bounded), so that what the
// client can read does not depend on how far the loopback got.
void reset_on_close(int fd) {
    // SIOCOUTQ counts the bytes the peer has not acknowledged yet. The wait ends at zero, or after
    // 2000 steps of a millisecond, about two seconds.
    for (int i = 0; i < 2000; ++i) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& ch : out)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
}

std::string parent_of(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

// State of one control connection, used only by its serve() thread and so not locked. The
// descriptors are also in open_, which is why they are closed through release().
struct FakeFtpSite::Conn {
    int control = -1;
    int pasv = -1;
    std::size_t index = 0;
    // Set by REST and used up by the next RETR, even one that fails.
    std::uint64_t rest = 0;
    std::string cwd = "/";
    std::string pending;

    bool say(const std::string& text) const { return send_all(control, text + "\r\n"); }

    bool read_line(std::string& out) {
        for (;;) {
            if (auto lf = pending.find('\n'); lf != std::string::npos) {
                out = pending.substr(0, lf);
                pending.erase(0, lf + 1);
                if (!out.empty() && out.back() == '\r') out.pop_back();
                return true;
            }
            if (pending.size() > max_line || !wait_for(control, POLLIN, control_wait_ms)) return false;
            char buf[4096];
            ssize_t n = ::recv(control, buf, sizeof buf, 0);
            if (n <= 0) return false;
            pending.append(buf, static_cast<std::size_t>(n));
        }
    }

    // The path a command names: absolute as given, relative to the current folder otherwise.
    [[nodiscard]] std::string resolve(std::string arg) const {
        // In folder "/a", "b/" gives "/a/b" and an empty argument gives "/a"; in "/", "b" gives
        // "/b".
        if (arg.empty()) return cwd;
        if (arg[0] != '/') arg = (cwd == "/" ? "/" : cwd + "/") + arg;
        while (arg.size() > 1 && arg.back() == '/') arg.pop_back();
        return arg;
    }
};

FakeFtpSite::FakeFtpSite() {
    dirs_["/"];
    listener_ = track(listen_loopback(port_));
    acceptor_ = std::thread([this] { accept_loop(); });
}

FakeFtpSite::~FakeFtpSite() { stop(); }

// The order matters: the flag and the shutdowns come first, then the accept thread is joined,
// after which no new session thread can appear, and only then are the session threads collected.
// They are joined without the lock because they take it themselves in release(). A second call
// finds nothing left to do.
void FakeFtpSite::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    release(listener_);
}

int FakeFtpSite::track(int fd) {
    if (fd < 0) return -1;
    std::lock_guard lock(mutex_);
    // A descriptor that arrives after stop() has made its shutdown pass could block its thread
    // until a timeout, so it is closed here at once.
    if (stopping_) {
        ::close(fd);
        return -1;
    }
    open_.insert(fd);
    return fd;
}

// Closed under the lock, so stop() never shuts down a number the kernel has handed out again.
void FakeFtpSite::release(int& fd) {
    if (fd < 0) return;
    std::lock_guard lock(mutex_);
    open_.erase(fd);
    ::close(fd);
    fd = -1;
}

// Needs the mutex held. Missing parents come first: "/a/b" on an empty site lists "a" in "/", then
// "b" in "/a". A known folder returns at once, so it is not listed twice.
void FakeFtpSite::add_dir_locked(const std::string& path) {
    if (dirs_.count(path)) return;
    add_dir_locked(parent_of(path));
    dirs_[parent_of(path)].push_back(Listed{name_of(path), 'd', 0});
    dirs_[path];
}

void FakeFtpSite::add_dir(const std::string& path) {
    std::lock_guard lock(mutex_);
    add_dir_locked(path);
}

void FakeFtpSite::add_file(const std::string& path, std::string data, bool listed) {
    std::lock_guard lock(mutex_);
    if (listed) {
        add_dir_locked(parent_of(path));
        dirs_[parent_of(path)].push_back(Listed{name_of(path), '-', data.size()});
    }
    // Held by shared pointer, so a transfer in progress keeps its bytes when the path is set
    // again. An unlisted file can be fetched but does not show in LIST.
    files_[path] = std::make_shared<const std::string>(std::move(data));
}

void FakeFtpSite::add_listing_entry(const std::string& dir, std::string name, char type, std::uint64_t size) {
    std::lock_guard lock(mutex_);
    add_dir_locked(dir);
    // Only the listing row is added; CWD or RETR on that name still answers 550 unless the folder
    // or file is added as well.
    dirs_[dir].push_back(Listed{std::move(name), type, size});
}

void FakeFtpSite::cut_retr(Cut cut) {
    std::lock_guard lock(mutex_);
    cuts_planned_.push_back(std::move(cut));
}

std::vector<std::vector<std::string>> FakeFtpSite::sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
}

int FakeFtpSite::cuts() const {
    std::lock_guard lock(mutex_);
    return cuts_;
}

void FakeFtpSite::accept_loop() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        if (!wait_for(listener_, POLLIN, accept_step_ms)) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // One lock covers the check, the tracking and the thread's start, so either stop() sees
        // the descriptor and the thread, or this loop sees the flag. The thread gets an index, as
        // sessions_ may move its elements when it grows.
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        open_.insert(fd);
        sessions_.emplace_back();
        threads_.emplace_back([this, fd, index = sessions_.size() - 1] { serve(fd, index); });
    }
}

void FakeFtpSite::serve(int control, std::size_t index) {
    Conn c;
    c.control = control;
    c.index = index;
    std::string line;
    if (c.say("220 fake FTP site ready"))
        while (c.read_line(line) && handle(c, line)) {
        }
    release(c.pasv);
    release(c.control);
}

bool FakeFtpSite::handle(Conn& c, const std::string& line) {
    const auto space = line.find(' ');
    const std::string verb = upper(line.substr(0, space));
    std::string arg = space == std::string::npos ? std::string() : line.substr(space + 1);
    {
        std::lock_guard lock(mutex_);
        sessions_[c.index].push_back(verb == "PASS" ? "PASS ****" : line);
    }
    if (verb == "USER") return c.say("331 Password required");
    if (verb == "PASS") return c.say("230 Logged in");
    if (verb == "FEAT") return c.say("211-Features:\r\n SIZE\r\n MDTM\r\n REST STREAM\r\n EPSV\r\n UTF8\r\n211 End");
    if (verb == "OPTS" || verb == "TYPE" || verb == "NOOP") return c.say("200 OK");
    if (verb == "PWD") return c.say("257 \"" + c.cwd + "\" is the current folder");
    if (verb == "QUIT") {
        c.say("221 Goodbye");
        return false;
    }
    if (verb == "ABOR") return c.say("226 Abort done");
    if (verb == "CWD") {
        const std::string path = c.resolve(arg);
        std::unique_lock lock(mutex_);
        const bool found = dirs_.count(path) > 0;
        lock.unlock();
        if (!found) return c.say("550 No such folder");
        c.cwd = path;
        return c.say("250 Folder changed");
    }
    if (verb == "EPSV" || verb == "PASV") {
        release(c.pasv);
        std::uint16_t port = 0;
        c.pasv = track(listen_loopback(port));
        if (c.pasv < 0) return c.say("425 Cannot open a data port");
        if (verb == "EPSV") return c.say("229 Entering Extended Passive Mode (|||" + std::to_string(port) + "|)");
        return c.say("227 Entering Passive Mode (127,0,0,1," + std::to_string(port / 256) + "," +
                     std::to_string(port % 256) + ")");
    }
    if (verb == "SIZE" || verb == "MDTM") {
        std::unique_lock lock(mutex_);
        auto it = files_.find(c.resolve(arg));
        const auto size = it == files_.end() ? std::nullopt : std::optional(it->second->size());
        lock.unlock();
        if (!size) return c.say("550 Could not get file size");
        return c.say(verb == "SIZE" ? "213 " + std::to_string(*size) : "213 20200102030405");
    }
    if (verb == "REST") {
        std::uint64_t n = 0;
        // The entire argument has to be digits: "12x" and an empty one get 501.
        auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
        if (ec != std::errc() || end != arg.data() + arg.size()) return c.say("501 Bad offset");
        c.rest = n;
        return c.say("350 Restarting at " + arg);
    }
    if (verb == "RETR") return retr(c, c.resolve(arg));
    if (verb == "LIST") {
        // Options such as "-a" come before the path.
        while (!arg.empty() && arg[0] == '-') {
            auto end = arg.find(' ');
            arg = end == std::string::npos ? std::string() : arg.substr(end + 1);
        }
        list(c, c.resolve(arg));
        return true;
    }
    return c.say("502 Command not implemented");
}

int FakeFtpSite::open_data(Conn& c) {
    if (c.pasv < 0) {
        c.say("425 Use PASV or EPSV first");
        return -1;
    }
    c.say("150 Opening BINARY mode data connection");
    // The listener serves a single connection and is closed either way, so the next transfer needs
    // a new EPSV or PASV. On -1 the client already has its error reply.
    int fd = wait_for(c.pasv, POLLIN, data_wait_ms) ? ::accept4(c.pasv, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    release(c.pasv);
    fd = track(fd);
    if (fd < 0) c.say("425 No data connection");
    return fd;
}

bool FakeFtpSite::retr(Conn& c, const std::string& path) {
    const auto offset = std::exchange(c.rest, 0);
    std::shared_ptr<const std::string> file;
    std::optional<Cut> cut;
    {
        std::lock_guard lock(mutex_);
        if (auto it = files_.find(path); it != files_.end()) file = it->second;
        // The first plan for this path with uses left is taken, and counted before the offset
        // check and the data connection. A missing file uses up none.
        for (auto& planned : cuts_planned_)
            if (file && planned.path == path && planned.times > 0) {
                --planned.times;
                ++cuts_;
                cut = planned;
                break;
            }
    }
    if (!file) return c.say("550 No such file");
    // An offset equal to the size passes and sends an empty body.
    if (offset > file->size()) return c.say("554 Restart offset past the end");
    int data = open_data(c);
    if (data < 0) return true;
    std::string_view body(*file);
    body.remove_prefix(offset);
    // Counted from the restart offset: with 100 bytes, REST 40 and after = 10, bytes 40 to 49 go
    // out.
    if (cut) body = body.substr(0, cut->after);
    const bool sent = send_all(data, body);
    if (!cut) {
        release(data);
        return c.say(sent ? "226 Transfer complete" : "426 Transfer aborted");
    }
    if (cut->reset) reset_on_close(data);
    release(data);
    // A network cut ends the control connection without a word.
    if (cut->drop_control) return false;
    return c.say("426 Connection closed; transfer aborted");
}

void FakeFtpSite::list(Conn& c, const std::string& path) {
    // Stays unset for an unknown folder (550), while an empty folder gives an empty text and a
    // 226.
    std::optional<std::string> text;
    {
        std::lock_guard lock(mutex_);
        if (auto it = dirs_.find(path); it != dirs_.end()) {
            text.emplace();
            for (const auto& e : it->second)
                *text += e.type + std::string("rwxr-xr-x    1 owner    group    ") + std::to_string(e.size) +
                         " Jan 02  2020 " + e.name + "\r\n";
        }
    }
    if (!text) {
        c.say("550 No such folder");
        return;
    }
    int data = open_data(c);
    if (data < 0) return;
    const bool sent = send_all(data, *text);
    // Closing the data connection is what tells the client the listing is complete, so it comes
    // before the 226.
    release(data);
    c.say(sent ? "226 Listing sent" : "426 Listing aborted");
}

}  // namespace olvex::test
