#pragma once

// A scripted FTP server on 127.0.0.1 for the quirks real servers cannot show. A script is the
// server's lines and the exact commands it expects, in order:
//
//   FakeFtp server({say("220 hi"), expect("EPSV"), passive(), say("229 ok (|||{port}|)"), ...});
//
// It runs on a thread of its own with blocking sockets; stop() (or the destructor) shuts every
// socket down, so no step can outlive the test.
//
// For fault sweeps, the server can fail its Nth read or Nth write on the control connection or on
// the data connections: server.fail_write_at(3, FakeFtp::Link::Control) resets the control
// connection where the script's third line would have gone out.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

namespace olvex::test {

// A self-signed certificate for 127.0.0.1 made at test time, and the server context over it.
struct TestCertificate {
    std::string cert_pem;
    std::string key_pem;
    static const TestCertificate& get();  // made once per process
    static TestCertificate make(const std::string& common_name);
};

namespace fake {

struct Say { std::string text; bool raw = false; };          // a line (CR LF added unless raw)
struct Expect { std::string command; };                        // the next command line, exactly
struct Passive {};                                             // opens the data listener; {port}, {p1}, {p2} in later lines
struct AcceptData { bool tls = false; bool other_certificate = false; };  // accepts the data connection (and its TLS handshake)
struct SendData { std::string bytes; };
struct CloseData { bool close_notify = true; };                // ends the data connection
struct ReadData {};                                            // reads the data connection until it ends
struct ReadSome { std::size_t bytes; };                        // reads at least that many bytes, then stops reading
struct StartTls {};                                            // the control connection's TLS handshake
struct Hang {};                                                // says nothing until the client closes
struct Stream { std::size_t bytes; };                          // sends up to that many bytes; a client that closes the data connection ends it
struct SayAgain { std::string line; std::size_t times; };      // the same control line up to that many times; a client that closes ends it
using Step = std::variant<Say, Expect, Passive, AcceptData, SendData, CloseData, ReadData, ReadSome, StartTls, Hang, Stream,
                          SayAgain>;

inline Step say(std::string text) { return Say{std::move(text)}; }
inline Step raw(std::string bytes) { return Say{std::move(bytes), true}; }
inline Step expect(std::string command) { return Expect{std::move(command)}; }
inline Step passive() { return Passive{}; }
inline Step accept_data(bool tls = false) { return AcceptData{tls}; }
// A data connection whose TLS side uses another certificate and knows no session of the control's.
inline Step accept_data_other_certificate() { return AcceptData{true, true}; }
inline Step send_data(std::string bytes) { return SendData{std::move(bytes)}; }
inline Step close_data(bool close_notify = true) { return CloseData{close_notify}; }
inline Step read_data() { return ReadData{}; }
inline Step read_some(std::size_t bytes) { return ReadSome{bytes}; }
inline Step start_tls() { return StartTls{}; }
inline Step hang() { return Hang{}; }
inline Step stream(std::size_t bytes) { return Stream{bytes}; }
// A server that never ends a reply: `line` (CR LF added) again and again, `times` at most.
inline Step say_again(std::string line, std::size_t times) { return SayAgain{std::move(line), times}; }

}  // namespace fake

class FakeFtp {
public:
    // The connection an injected fault strikes: the control connection, or the data connections
    // (counted together, in the order they come).
    enum class Link { Control, Data };
    // How a fault ends its connection: a reset, or a plain close (a FIN, and no TLS close_notify),
    // as from a server process that died.
    enum class Cut { Reset, Close };

    // `implicit_tls`: the control connection starts with a TLS handshake.
    // `address`: 127.0.0.1 or ::1; data listeners use the same.
    explicit FakeFtp(std::vector<fake::Step> script, bool implicit_tls = false, std::string address = "127.0.0.1");
    ~FakeFtp();
    FakeFtp(const FakeFtp&) = delete;
    FakeFtp& operator=(const FakeFtp&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }
    // Waits for the script to end (or stops it) and gives what went wrong: empty when every
    // expected command came in order and every step ran.
    std::string finish();
    // Every command line received, in order.
    [[nodiscard]] std::vector<std::string> commands() const;
    // Bytes read by ReadData, and whether that data connection ended with a TLS close_notify.
    [[nodiscard]] std::string received_data() const;
    [[nodiscard]] bool data_close_notify() const;
    // How many data handshakes resumed a TLS session.
    [[nodiscard]] int resumed_handshakes() const;
    // For each resumption offered with a ticket this server can read, in order: the connection
    // that ticket was issued on, "control" or "data".
    [[nodiscard]] std::vector<std::string> resumed_tickets() const;
    // Shuts every socket down; blocked steps end.
    void stop();

    // Fault injection, counted from 1 and from the start of the script. A read is an Expect on the
    // control connection, a ReadData or ReadSome on data; a write is a Say on the control
    // connection, a SendData or Stream on data. The failing step ends its connection (`cut`)
    // instead of its I/O, as a network fault would; a failing read first takes what it would have
    // read, so the client's bytes are no longer in flight (a data read that meets the end first is
    // no fault). The script stops there, and the server then only waits, silent, for the client
    // to close what is still open. Call before the client connects; 0 (the default) injects
    // nothing.
    void fail_read_at(std::size_t n, Link link = Link::Control, Cut cut = Cut::Reset);
    void fail_write_at(std::size_t n, Link link = Link::Control, Cut cut = Cut::Reset);
    // Whether the injected fault struck.
    [[nodiscard]] bool faulted() const;

private:
    struct FaultCount {
        std::size_t fail_at = 0;
        std::size_t done = 0;
    };

    void run();
    std::string fill(const std::string& text) const;
    // Counts one read or write on `link`; true when it is the one to fail.
    bool strikes(Link link, bool read);
    // Ends the faulted connection, then waits for the client to close the others.
    void after_fault(Link link);
    // OpenSSL's ticket callbacks: every ticket carries the connection it was issued on.
    static int tag_ticket(SSL* ssl, void* self);
    static SSL_TICKET_RETURN read_ticket(SSL* ssl, SSL_SESSION* session, const unsigned char* key_name,
                                         std::size_t key_name_length, SSL_TICKET_STATUS status, void* self);

    using Tls = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

    std::vector<fake::Step> script_;
    bool implicit_tls_;
    std::string address_;
    boost::asio::io_context io_;
    boost::asio::ssl::context ssl_;
    boost::asio::ssl::context ssl_other_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> data_acceptor_;
    std::uint16_t data_port_ = 0;
    std::unique_ptr<boost::asio::ip::tcp::socket> control_;
    std::unique_ptr<Tls> control_tls_;
    std::unique_ptr<boost::asio::ip::tcp::socket> data_;
    std::unique_ptr<Tls> data_tls_;
    std::string pending_;  // control bytes read past the last line

    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
    std::string problem_;
    std::string data_in_;
    bool close_notify_ = false;
    int resumed_ = 0;
    std::vector<std::string> resumed_tickets_;
    bool stopping_ = false;
    FaultCount reads_[2];   // by Link
    FaultCount writes_[2];  // by Link
    Cut cut_ = Cut::Reset;
    bool faulted_ = false;
    std::thread thread_;
};

}  // namespace olvex::test
