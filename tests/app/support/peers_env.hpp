#pragma once

// Where the real test servers listen and how to sign in, from the env file that the ctest fixture
// "peers" writes (KEY=VALUE lines).

#include <QString>

#include <cstdint>
#include <string>

#include "bridge/wire.hpp"

namespace olvex::app::test {

struct PeersEnv {
    QString host;
    std::uint16_t sshPort = 0;
    std::uint16_t ftpPort = 0;  // vsftpd, plain
    std::uint16_t ftpsExplicitPort = 0;
    std::uint16_t ftpsImplicitPort = 0;
    QString user;
    QString password;
    std::string homeDir;  // where SFTP sessions start
    std::string keyEd25519Enc;  // path of an encrypted private key authorized for `user`
    QString keyPassphrase;

    // Loaded once; throws std::runtime_error, naming the file or the key, when the servers are not
    // up or the file lacks a value.
    static const PeersEnv& get();

    // The port of the server that speaks `protocol` (vsftpd for the FTP family).
    [[nodiscard]] std::uint16_t port(Protocol protocol) const;
};

}  // namespace olvex::app::test
