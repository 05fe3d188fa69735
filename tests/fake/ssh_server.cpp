/*
 * Plays the server half of one SSH connection up to an SFTP flood. The constructor makes the host
 * key, its fingerprint and the listening port before it starts the thread, so reading the last two
 * needs no lock. The thread accepts one client, takes it through login and the subsystem request,
 * then writes one prebuilt packet over and over. The mutex guards what both threads touch
 * meanwhile: the descriptor, the stop flag, the byte count and the first problem. The destructor
 * shuts the sockets down to wake blocked calls before it joins.
 */
#include "tests/fake/ssh_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <utility>
#include <vector>

#include <libssh/libssh.h>
#include <libssh/server.h>

namespace olvex::test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

ssh_key as_key(void* k) { return static_cast<ssh_key>(k); }

void put_u32(unsigned char* at, std::uint32_t v) {
    // Big-endian, as SFTP wants it: 65545 becomes 00 01 00 09.
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// One SFTP DATA packet of 64 KiB for an id no request has.
std::vector<unsigned char> flood_block() {
    constexpr std::uint32_t data = 65536;
    // This comes to 65545, and the packet to 65549 bytes, because the length field does not count
    // its own four.
    constexpr std::uint32_t body = 1 + 4 + 4 + data;  // type, id, data length, data
    std::vector<unsigned char> p(4 + body, 0);
    put_u32(p.data(), body);
    p[4] = 103;  // DATA
    put_u32(p.data() + 5, 0x7F000000);
    put_u32(p.data() + 9, data);
    return p;
}

}  // namespace

FloodingSshServer::FloodingSshServer(std::size_t flood_bytes)
    : flood_bytes_(flood_bytes), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    ssh_init();
    ssh_key key = nullptr;
    if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) == SSH_OK) {
        key_ = key;
        ssh_key pub = nullptr;
        unsigned char* hash = nullptr;
        std::size_t len = 0;
        if (ssh_pki_export_privkey_to_pubkey(key, &pub) == SSH_OK &&
            ssh_get_publickey_hash(pub, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) == SSH_OK) {
            char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
            if (text) fingerprint_ = text;
            ssh_string_free_char(text);
            ssh_clean_pubkey_hash(&hash);
        }
        ssh_key_free(pub);
    }
    // The acceptor asked for port 0, so the number the system picked is read back here.
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { run(); });
}

FloodingSshServer::~FloodingSshServer() {
    {
        std::lock_guard lock(mutex_);
        // Set under the same lock as the shutdowns: run() either sees the flag after its accept,
        // or has already published fd_ for the shutdown below.
        stopping_ = true;
        ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
        if (fd_ != -1) ::shutdown(fd_, SHUT_RDWR);
    }
    thread_.join();
    // Null once run() has handed the key to the bind; if run() returned before that, the key is
    // still owned here.
    ssh_key_free(as_key(key_));
    ssh_finalize();
}

std::size_t FloodingSshServer::flooded() const {
    std::lock_guard lock(mutex_);
    return flooded_;
}

std::string FloodingSshServer::problem() const {
    std::lock_guard lock(mutex_);
    return problem_;
}

void FloodingSshServer::run() {
    auto problem = [this](std::string why) {
        std::lock_guard lock(mutex_);
        // The first problem is kept, since later ones tend to follow from it.
        if (problem_.empty()) problem_ = std::move(why);
    };
    if (!key_) return problem("no host key");
    tcp::socket socket(io_);
    boost::system::error_code ec;
    acceptor_.accept(socket, ec);
    if (ec) return problem("accept: " + ec.message());
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        fd_ = socket.native_handle();
    }
    // libssh frees the session's socket itself, so it gets a descriptor of its own.
    const int fd = ::dup(socket.native_handle());
    ssh_bind bind = ssh_bind_new();
    ssh_session session = ssh_new();
    ssh_channel channel = nullptr;
    // The bind takes the key over and frees it with itself.
    ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, as_key(std::exchange(key_, nullptr)));
    // Steps of the conversation, each bounded by what the client sends.
    [&] {
        // The steps sit in a lambda so that an early return still reaches the cleanup after it.
        if (ssh_bind_accept_fd(bind, session, fd) != SSH_OK) return problem("accept_fd");
        if (ssh_handle_key_exchange(session) != SSH_OK) return problem("key exchange");
        bool subsystem = false;
        for (int guard = 0; guard < 100 && !subsystem; ++guard) {
            ssh_message msg = ssh_message_get(session);
            if (!msg) return problem("the client went before sftp started");
            const int type = ssh_message_type(msg);
            const int subtype = ssh_message_subtype(msg);
            if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PASSWORD) {
                ssh_message_auth_reply_success(msg, 0);
            } else if (type == SSH_REQUEST_AUTH) {
                // Any other method, such as "none", is refused with password named as the way in,
                // so the client can try again.
                ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PASSWORD);
                ssh_message_reply_default(msg);
            } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION && !channel) {
                channel = ssh_message_channel_request_open_reply_accept(msg);
            } else if (type == SSH_REQUEST_CHANNEL && subtype == SSH_CHANNEL_REQUEST_SUBSYSTEM && channel) {
                ssh_message_channel_request_reply_success(msg);
                subsystem = true;
            } else {
                ssh_message_reply_default(msg);
            }
            ssh_message_free(msg);
        }
        if (!subsystem) return problem("no sftp subsystem request");
        std::array<char, 64> init;
        if (ssh_channel_read(channel, init.data(), 9, 0) != 9) return problem("no INIT");
        const unsigned char version[] = {0, 0, 0, 5, 2, 0, 0, 0, 3};
        if (ssh_channel_write(channel, version, sizeof version) != sizeof version) return problem("VERSION");
        const auto block = flood_block();
        // The total is checked before a write, not during it: with whole blocks, a flood of 100000
        // bytes ends at 131098.
        for (std::size_t sent = 0; sent < flood_bytes_;) {
            const int n = ssh_channel_write(channel, block.data(), static_cast<std::uint32_t>(block.size()));
            if (n <= 0) break;  // the client went
            sent += static_cast<std::size_t>(n);
            // Taken after the write, because a write can block and the destructor needs this lock
            // to shut the socket down.
            std::lock_guard lock(mutex_);
            flooded_ = sent;
        }
    }();
    {
        std::lock_guard lock(mutex_);
        // Withdrawn while the socket is still open, so the destructor cannot shut down a number
        // the system has since reused.
        fd_ = -1;
    }
    if (channel) ssh_channel_free(channel);
    ssh_disconnect(session);
    ssh_free(session);
    ssh_bind_free(bind);
}

}  // namespace olvex::test
