/*
 * Plays a fixed script against one FTP client, on a thread of its own with blocking sockets. The
 * constructor binds a port, prepares two TLS contexts and starts run(), which accepts one control
 * connection and then carries out the steps in order. A step that goes wrong throws Stop, whose
 * text finish() returns; an injected fault throws Fault, which hands over to after_fault(). The
 * test thread calls stop() and the getters meanwhile, so the mutex covers the recorded results and
 * changes to the socket pointers, but is not held across blocking I/O.
 */
#include "tests/fake/fake_ftp.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <string_view>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "tests/support/tls_fixture.hpp"

namespace olvex::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The name doubles as the IP address entry, with no DNS names, because clients connect to a
// numeric address.
TestCertificate TestCertificate::make(const std::string& common_name) {
    testing::CertSpec spec;
    spec.common_name = common_name;
    spec.dns_names = {};
    spec.ip_addresses = {common_name};
    auto key = testing::make_key();
    auto cert = testing::make_certificate(spec, key.get());
    return TestCertificate{testing::to_pem(cert.get()), testing::key_to_pem(key.get())};
}

const TestCertificate& TestCertificate::get() {
    static const TestCertificate cert = make("127.0.0.1");
    return cert;
}

// Port 0 lets the kernel choose, and the acceptor is already listening when the constructor
// returns, so a client can connect at once even if run() has not reached its accept yet.
FakeFtp::FakeFtp(std::vector<fake::Step> script, bool implicit_tls, std::string address)
    : script_(std::move(script)),
      implicit_tls_(implicit_tls),
      address_(std::move(address)),
      ssl_(asio::ssl::context::tls_server),
      ssl_other_(asio::ssl::context::tls_server),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address(address_), 0)) {
    const auto& cert = TestCertificate::get();
    ssl_.use_certificate_chain(asio::buffer(cert.cert_pem));
    ssl_.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
    static const unsigned char id[] = "olvex-fake-ftp";
    SSL_CTX_set_session_id_context(ssl_.native_handle(), id, sizeof id - 1);
    SSL_CTX_set_session_ticket_cb(ssl_.native_handle(), &FakeFtp::tag_ticket, &FakeFtp::read_ticket, this);
    // Same address but another key than TestCertificate::get(), and a context with ticket keys of
    // its own, so a ticket issued under ssl_ cannot be resumed here.
    static const TestCertificate other = TestCertificate::make("127.0.0.1");
    ssl_other_.use_certificate_chain(asio::buffer(other.cert_pem));
    ssl_other_.use_private_key(asio::buffer(other.key_pem), asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
}

FakeFtp::~FakeFtp() {
    stop();
    if (thread_.joinable()) thread_.join();
}

// Shuts down instead of closing: a blocked accept or read on the server thread returns, while the
// descriptors stay owned by the objects run() is still using. The lock keeps run() from replacing
// or closing a socket between the null check and the call. A socket already closed has an invalid
// handle, on which shutdown merely fails.
void FakeFtp::stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    if (data_acceptor_) ::shutdown(data_acceptor_->native_handle(), SHUT_RDWR);
    if (control_) ::shutdown(control_->native_handle(), SHUT_RDWR);
    if (data_) ::shutdown(data_->native_handle(), SHUT_RDWR);
}

// Joins the script's thread, so problem_ is final when it is read; a second call skips the join. A
// struck fault leaves the text empty, so faulted() has to be asked for that.
std::string FakeFtp::finish() {
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return problem_;
}

std::vector<std::string> FakeFtp::commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::string FakeFtp::received_data() const {
    std::lock_guard lock(mutex_);
    return data_in_;
}

bool FakeFtp::data_close_notify() const {
    std::lock_guard lock(mutex_);
    return close_notify_;
}

int FakeFtp::resumed_handshakes() const {
    std::lock_guard lock(mutex_);
    return resumed_;
}

std::vector<std::string> FakeFtp::resumed_tickets() const {
    std::lock_guard lock(mutex_);
    return resumed_tickets_;
}

// Both run on the server thread, inside a handshake (or, under TLS 1.3, right after one).
int FakeFtp::tag_ticket(SSL* ssl, void* self) {
    auto* server = static_cast<FakeFtp*>(self);
    // control_tls_ is set before its handshake starts, so the comparison already holds for the
    // control connection's first ticket; a ticket for another connection is tagged "data". No lock
    // is needed, as this same thread sets control_tls_.
    const bool on_control = server->control_tls_ && server->control_tls_->native_handle() == ssl;
    const std::string_view origin = on_control ? "control" : "data";
    return SSL_SESSION_set1_ticket_appdata(SSL_get_session(ssl), origin.data(), origin.size());
}

SSL_TICKET_RETURN FakeFtp::read_ticket(SSL*, SSL_SESSION* session, const unsigned char*, std::size_t,
                                       SSL_TICKET_STATUS status, void* self) {
    // Internal errors abort the handshake. A ticket that is absent or cannot be decrypted is no
    // error: the client gets a full handshake and a new ticket, and nothing is recorded.
    if (status == SSL_TICKET_FATAL_ERR_MALLOC || status == SSL_TICKET_FATAL_ERR_OTHER) return SSL_TICKET_RETURN_ABORT;
    if (status != SSL_TICKET_SUCCESS && status != SSL_TICKET_SUCCESS_RENEW) return SSL_TICKET_RETURN_IGNORE_RENEW;
    void* data = nullptr;
    std::size_t length = 0;
    std::string origin = "untagged";
    if (SSL_SESSION_get0_ticket_appdata(session, &data, &length) && data)
        origin.assign(static_cast<const char*>(data), length);
    auto* server = static_cast<FakeFtp*>(self);
    std::lock_guard lock(server->mutex_);
    server->resumed_tickets_.push_back(std::move(origin));
    // A renewed ticket on every resumption: under TLS 1.2 too, data connections get tickets of
    // their own, which a client must not offer in place of the control connection's.
    return SSL_TICKET_RETURN_USE_RENEW;
}

// Each link has its own count, but cut_ is shared, so the last call decides how a fault ends its
// connection on either link.
void FakeFtp::fail_read_at(std::size_t n, Link link, Cut cut) {
    std::lock_guard lock(mutex_);
    reads_[static_cast<int>(link)].fail_at = n;
    cut_ = cut;
}

void FakeFtp::fail_write_at(std::size_t n, Link link, Cut cut) {
    std::lock_guard lock(mutex_);
    writes_[static_cast<int>(link)].fail_at = n;
    cut_ = cut;
}

bool FakeFtp::faulted() const {
    std::lock_guard lock(mutex_);
    return faulted_;
}

// Counts first and compares after, so counting starts at 1: with fail_at = 3 the first two calls
// give false, the third true and later ones false again. With fail_at = 0 it is never true, as
// done is at least 1 here.
bool FakeFtp::strikes(Link link, bool read) {
    std::lock_guard lock(mutex_);
    auto& count = (read ? reads_ : writes_)[static_cast<int>(link)];
    return ++count.done == count.fail_at;
}

// Replaces the placeholders with the port of the latest Passive step. For port 50000, {p1} gives
// 195 and {p2} gives 80, since 195 * 256 + 80 = 50000. Each search resumes behind the inserted
// value, so the loop moves forward.
std::string FakeFtp::fill(const std::string& text) const {
    std::string out = text;
    auto put = [&](const std::string& key, const std::string& value) {
        for (auto at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size()))
            out.replace(at, key.size(), value);
    };
    put("{port}", std::to_string(data_port_));
    put("{p1}", std::to_string(data_port_ / 256));
    put("{p2}", std::to_string(data_port_ % 256));
    return out;
}

namespace {

struct Stop {
    std::string why;
};

// An injected fault on that link ends the script.
struct Fault {
    FakeFtp::Link link;
};

}  // namespace

void FakeFtp::run() {
    auto problem = [&](std::string why) { throw Stop{std::move(why)}; };
    auto check = [&](const boost::system::error_code& ec, const char* what) {
        if (ec) problem(std::string(what) + ": " + ec.message());
    };
    auto write_control = [&](const std::string& bytes) {
        if (strikes(Link::Control, false)) throw Fault{Link::Control};
        boost::system::error_code ec;
        if (control_tls_) asio::write(*control_tls_, asio::buffer(bytes), ec);
        else asio::write(*control_, asio::buffer(bytes), ec);
        check(ec, "writing a reply");
    };
    // Serves lines out of pending_ before it reads again, because one read can bring several:
    // "USER a\r\nPASS b\r\n" answers two calls.
    auto read_line = [&]() -> std::string {
        for (int guard = 0; guard < 100000; ++guard) {
            if (auto lf = pending_.find('\n'); lf != std::string::npos) {
                std::string line = pending_.substr(0, lf);
                pending_.erase(0, lf + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            std::array<char, 4096> buf;
            boost::system::error_code ec;
            std::size_t n = control_tls_ ? control_tls_->read_some(asio::buffer(buf), ec)
                                         : control_->read_some(asio::buffer(buf), ec);
            if (ec) problem("the client closed the control connection: " + ec.message());
            pending_.append(buf.data(), n);
        }
        problem("no line");
        return {};
    };
    auto write_data = [&](const std::string& bytes) {
        if (strikes(Link::Data, false)) throw Fault{Link::Data};
        boost::system::error_code ec;
        if (data_tls_) asio::write(*data_tls_, asio::buffer(bytes), ec);
        else asio::write(*data_, asio::buffer(bytes), ec);
        check(ec, "writing data");
    };
    try {
        {
            auto socket = std::make_unique<tcp::socket>(io_);
            boost::system::error_code ec;
            acceptor_.accept(*socket, ec);
            check(ec, "accepting the control connection");
            std::lock_guard lock(mutex_);
            // stop() may have run while control_ was still null and so missed this socket. Testing
            // the flag under the same lock that publishes the socket closes that gap.
            if (stopping_) problem("stopped");
            control_ = std::move(socket);
        }
        if (implicit_tls_) {
            control_tls_ = std::make_unique<Tls>(*control_, ssl_);
            boost::system::error_code ec;
            control_tls_->handshake(asio::ssl::stream_base::server, ec);
            check(ec, "control TLS handshake");
        }
        for (auto& step : script_) {
            if (auto* s = std::get_if<fake::Say>(&step)) {
                write_control(s->raw ? fill(s->text) : fill(s->text) + "\r\n");
            } else if (auto* e = std::get_if<fake::Expect>(&step)) {
                std::string line = read_line();
                {
                    // Recorded before the fault and the comparison, so commands() also shows the
                    // line that ended the script.
                    std::lock_guard lock(mutex_);
                    commands_.push_back(line);
                }
                if (strikes(Link::Control, true)) throw Fault{Link::Control};
                if (line != e->command) problem("expected \"" + e->command + "\", got \"" + line + "\"");
            } else if (std::get_if<fake::Passive>(&step)) {
                auto a = std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address(address_), 0));
                data_port_ = a->local_endpoint().port();
                std::lock_guard lock(mutex_);
                data_acceptor_ = std::move(a);
            } else if (auto* a = std::get_if<fake::AcceptData>(&step)) {
                if (!data_acceptor_) problem("accept_data without passive()");
                auto socket = std::make_unique<tcp::socket>(io_);
                boost::system::error_code ec;
                data_acceptor_->accept(*socket, ec);
                check(ec, "accepting the data connection");
                {
                    std::lock_guard lock(mutex_);
                    // The TLS stream holds a reference to the old socket, so it has to go before
                    // data_ is replaced.
                    data_tls_.reset();
                    data_ = std::move(socket);
                }
                if (a->tls) {
                    data_tls_ = std::make_unique<Tls>(*data_, a->other_certificate ? ssl_other_ : ssl_);
                    data_tls_->handshake(asio::ssl::stream_base::server, ec);
                    // The client is meant to refuse the other certificate.
                    if (!a->other_certificate) check(ec, "data TLS handshake");
                    if (SSL_session_reused(data_tls_->native_handle())) {
                        std::lock_guard lock(mutex_);
                        ++resumed_;
                    }
                }
            } else if (auto* d = std::get_if<fake::SendData>(&step)) {
                write_data(d->bytes);
            } else if (auto* c = std::get_if<fake::CloseData>(&step)) {
                boost::system::error_code ec;
                // Without close_notify the socket is simply closed, which a TLS client sees as a
                // truncated stream.
                if (data_tls_ && c->close_notify) {
                    // One close_notify out; the client's answer is not waited for.
                    SSL_set_quiet_shutdown(data_tls_->native_handle(), 0);
                    data_tls_->shutdown(ec);
                }
                std::lock_guard lock(mutex_);
                data_->close(ec);
            } else if (std::get_if<fake::ReadData>(&step) || std::get_if<fake::ReadSome>(&step)) {
                auto* some = std::get_if<fake::ReadSome>(&step);
                const bool fails = strikes(Link::Data, true);
                std::size_t got = 0;
                for (int guard = 0; guard < 1000000; ++guard) {
                    std::array<char, 65536> buf;
                    boost::system::error_code ec;
                    std::size_t n = data_tls_ ? data_tls_->read_some(asio::buffer(buf), ec)
                                              : data_->read_some(asio::buffer(buf), ec);
                    got += n;
                    {
                        std::lock_guard lock(mutex_);
                        data_in_.append(buf.data(), n);
                        // On a TLS stream Asio reports eof only after a close_notify; a bare end
                        // comes as another error and leaves the flag as it was. On a plain socket
                        // eof is an ordinary FIN, hence the test of data_tls_.
                        if (ec == asio::error::eof) close_notify_ = data_tls_ != nullptr;
                    }
                    // The fault waits until bytes have been taken. If the connection ends first,
                    // the loop breaks below and the script goes on, with the read counted all the
                    // same.
                    if (fails && n > 0) throw Fault{Link::Data};
                    if (ec) break;
                    if (some && got >= some->bytes) break;
                }
            } else if (std::get_if<fake::StartTls>(&step)) {
                control_tls_ = std::make_unique<Tls>(*control_, ssl_);
                boost::system::error_code ec;
                control_tls_->handshake(asio::ssl::stream_base::server, ec);
                check(ec, "control TLS handshake");
            } else if (auto* st = std::get_if<fake::Stream>(&step)) {
                // The entire stream counts as a single write, so a fault strikes before its first
                // byte.
                if (strikes(Link::Data, false)) throw Fault{Link::Data};
                std::string chunk(65536, 'x');
                for (std::size_t sent = 0; sent < st->bytes;) {
                    // The last chunk is shorter: 100000 bytes go out as 65536 and then 34464.
                    std::size_t n = std::min(chunk.size(), st->bytes - sent);
                    boost::system::error_code ec;
                    if (data_tls_) asio::write(*data_tls_, asio::buffer(chunk.data(), n), ec);
                    else asio::write(*data_, asio::buffer(chunk.data(), n), ec);
                    if (ec) break;
                    sent += n;
                }
            } else if (auto* again = std::get_if<fake::SayAgain>(&step)) {
                // Many lines per write, so the client, not the fake, is what the time goes into.
                std::string block;
                for (int i = 0; i < 64; ++i) block += again->line + "\r\n";
                for (std::size_t sent = 0; sent < again->times; sent += 64) {
                    // The final write takes just the lines still due: with times = 100, first 64
                    // lines and then 36. The + 2 is each line's CR LF. These writes bypass
                    // strikes() and fill(), so they are not counted for faults and placeholders
                    // stay as they are.
                    const std::size_t n = std::min<std::size_t>(64, again->times - sent);
                    boost::system::error_code ec;
                    const auto bytes = asio::buffer(block.data(), n * (again->line.size() + 2));
                    if (control_tls_) asio::write(*control_tls_, bytes, ec);
                    else asio::write(*control_, bytes, ec);
                    if (ec) break;
                }
            } else if (std::get_if<fake::Hang>(&step)) {
                for (int guard = 0; guard < 100000; ++guard) {
                    std::array<char, 4096> buf;
                    boost::system::error_code ec;
                    std::size_t n = control_tls_ ? control_tls_->read_some(asio::buffer(buf), ec)
                                                 : control_->read_some(asio::buffer(buf), ec);
                    if (ec) break;
                    std::lock_guard lock(mutex_);
                    pending_.append(buf.data(), n);
                }
            }
        }
    } catch (const Stop& s) {
        std::lock_guard lock(mutex_);
        problem_ = s.why;
    } catch (const Fault& f) {
        after_fault(f.link);
    }
    // Reached after a full script, a problem or a fault alike. Closing here lets a waiting client
    // see the end; closing an already closed socket has no effect.
    std::lock_guard lock(mutex_);
    boost::system::error_code ec;
    if (data_) data_->close(ec);
    if (control_) control_->close(ec);
}

// Runs on the server thread in place of the remaining steps. It sets faulted_ before the socket
// closes, so a test that sees the cut can already read faulted() as true.
void FakeFtp::after_fault(Link link) {
    {
        std::lock_guard lock(mutex_);
        faulted_ = true;
        auto& socket = link == Link::Control ? control_ : data_;
        if (socket) {
            boost::system::error_code ec;
            // A zero linger time makes the close send a reset instead of a FIN.
            if (cut_ == Cut::Reset) socket->set_option(tcp::socket::linger(true, 0), ec);
            socket->close(ec);
        }
    }
    if (link == Link::Control) control_tls_.reset();
    else data_tls_.reset();
    // Silent from here on: what is still open stays open until the client closes it (or stop()).
    // TLS is read as TLS, so that the client's close_notify ends the wait as it would on a server.
    auto wait_for_close = [&](std::unique_ptr<tcp::socket>& socket, Tls* tls) {
        // Skips a link that was never opened, and the one closed above.
        if (!socket || !socket->is_open()) return;
        for (int guard = 0; guard < 100000; ++guard) {
            std::array<char, 4096> buf;
            boost::system::error_code ec;
            if (tls) tls->read_some(asio::buffer(buf), ec);
            else socket->read_some(asio::buffer(buf), ec);
            if (ec) break;
        }
        // Taken only for the close: the reads above run without the lock, so stop() can get it and
        // shut the socket down to end them.
        std::lock_guard lock(mutex_);
        boost::system::error_code ec;
        socket->close(ec);
    };
    wait_for_close(control_, control_tls_.get());
    wait_for_close(data_, data_tls_.get());
}

}  // namespace olvex::test
