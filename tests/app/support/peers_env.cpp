/*
 * Turns the KEY=VALUE text that the test servers leave behind into one constant object shared by
 * the whole process. The first get() reads the file named by OLVEX_PEERS_ENV, splits it into a
 * map, then checks and converts the fields one after another; later calls hand out the same
 * object. An absent file or a bad value ends the load with an exception, so no caller gets a
 * half-filled object.
 */
#include "tests/app/support/peers_env.hpp"

#include <charconv>
#include <map>
#include <stdexcept>

#include "tests/app/support/support.hpp"

namespace olvex::app::test {

namespace {

// Splits at the first '=', so "A=b=c" gives key "A" and value "b=c". Nothing is trimmed, and a
// repeated key keeps its last value.
std::map<std::string, std::string> parseEnv(const std::string& text) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline ends at the text's end; start then lands one past it and
        // the loop stops.
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        const auto eq = line.find('=');
        if (line.empty() || line.front() == '#' || eq == std::string::npos) continue;
        out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

}  // namespace

const PeersEnv& PeersEnv::get() {
    // A throw leaves the static uninitialised, so the next call tries the load again.
    static const PeersEnv env = [] {
        const std::string path = OLVEX_PEERS_ENV;
        const std::string text = readFile(path);
        // readFile gives an empty string for an absent file as well as for an empty one, so both
        // end here.
        if (text.empty()) throw std::runtime_error("the test servers are not running: run ctest, which starts them (no " + path + ")");
        const auto values = parseEnv(text);
        const auto need = [&](const char* key) {
            const auto it = values.find(key);
            if (it == values.end() || it->second.empty())
                throw std::runtime_error(std::string("the test servers' env file has no value for ") + key);
            return it->second;
        };
        PeersEnv e;
        e.host = QString::fromStdString(need("HOST"));
        const auto port = [&](const char* key) {
            const std::string text = need(key);
            std::uint16_t value = 0;
            // The whole value must be a number from 1 to 65535: "70000" overflows the type and
            // sets ec, "22x" stops before the end, and "0" is refused by the last test.
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec != std::errc{} || end != text.data() + text.size() || value == 0)
                throw std::runtime_error(std::string("the test servers' env file has a bad ") + key);
            return value;
        };
        e.sshPort = port("SSH_PORT");
        e.ftpPort = port("FTP_PORT");
        e.ftpsExplicitPort = port("FTPS_EXPLICIT_PORT");
        e.ftpsImplicitPort = port("FTPS_IMPLICIT_PORT");
        e.user = QString::fromStdString(need("USER"));
        e.password = QString::fromStdString(need("PASSWORD"));
        e.homeDir = need("HOME_DIR");
        e.keyEd25519Enc = need("KEY_ED25519_ENC");
        e.keyPassphrase = QString::fromStdString(need("KEY_PASSPHRASE"));
        return e;
    }();
    return env;
}

std::uint16_t PeersEnv::port(Protocol protocol) const {
    switch (protocol) {
        case Protocol::sftp: return sshPort;
        case Protocol::ftpsExplicit: return ftpsExplicitPort;
        case Protocol::ftpsImplicit: return ftpsImplicitPort;
        case Protocol::ftp: return ftpPort;
    }
    return 0;
}

}  // namespace olvex::app::test
