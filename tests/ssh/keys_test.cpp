#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/base/base64.hpp"
#include "core/ssh/ssh_key.hpp"
#include "core/trust/trust.hpp"

namespace olvex::keys {
namespace {

namespace fs = std::filesystem;

const std::string encrypted_message = "the private key is encrypted: enter its passphrase";
const std::string unreadable_prefix = "the private key could not be read: ";

// Runs a shell command; its standard output, or empty when it failed.
std::optional<std::string> run(const std::string& command) {
    FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    std::array<char, 4096> buf{};
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int status = ::pclose(p);
    if (status != 0) return std::nullopt;
    return out;
}

std::string read_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream os;
    os << f.rdbuf();
    return os.str();
}

std::string first_line(std::string s) {
    if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
    return s;
}

// "type base64" of an OpenSSH public line, without its comment.
std::string without_comment(const std::string& line) {
    auto first = line.find(' ');
    auto second = line.find(' ', first + 1);
    return second == std::string::npos ? first_line(line) : line.substr(0, second);
}

struct Form {
    std::string name;
    std::string text;
    std::optional<std::string> passphrase;  // the right one; empty for a plain key
    std::string public_line;                // what "keys.public" must give
};

// Fixture keys in every form, made at test time with ssh-keygen and the openssl tool.
class KeyForms : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/olvex-keys-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const std::string d = dir_.string();
        auto sh = [](const std::string& cmd) {
            auto out = run(cmd);
            EXPECT_TRUE(out) << "fixture command failed: " << cmd;
            return out.value_or("");
        };
        auto key = [&](const std::string& name) { return read_file(dir_ / name); };
        auto pub = [&](const std::string& name) { return first_line(read_file(dir_ / (name + ".pub"))); };
        auto ssh_y = [&](const std::string& name, const std::string& pass) {
            ::chmod((dir_ / name).c_str(), 0600);
            return first_line(sh("ssh-keygen -y -P '" + pass + "' -f " + d + "/" + name));
        };
        // The OpenSSH line of a PKCS#8 Ed25519 key (ssh-keygen 9.2 cannot read that form): the
        // last 32 bytes of its SubjectPublicKeyInfo are the key.
        auto ed25519_line = [&](const std::string& name) {
            sh("openssl pkey -in " + d + "/" + name + " -pubout -outform DER -out " + d + "/" + name + ".spki");
            std::string spki = key(name + ".spki");
            std::vector<unsigned char> blob = {0, 0, 0, 11, 's', 's', 'h', '-', 'e', 'd', '2', '5', '5', '1', '9', 0, 0, 0, 32};
            blob.insert(blob.end(), spki.end() - 32, spki.end());
            return "ssh-ed25519 " + base64::encode(blob);
        };

        sh("ssh-keygen -q -t ed25519 -N '' -C 'plain comment' -f " + d + "/ed_plain");
        forms_.push_back({"OpenSSH Ed25519 plain", key("ed_plain"), std::nullopt, pub("ed_plain")});
        sh("ssh-keygen -q -t ed25519 -N 'pass one' -C 'hidden comment' -f " + d + "/ed_enc");
        // The comment of an encrypted OpenSSH key sits behind bcrypt-pbkdf: not recovered.
        forms_.push_back({"OpenSSH Ed25519 encrypted", key("ed_enc"), "pass one", without_comment(pub("ed_enc"))});
        sh("ssh-keygen -q -t rsa -b 2048 -N 'pass two' -C c -f " + d + "/rsa_enc");
        forms_.push_back({"OpenSSH RSA encrypted", key("rsa_enc"), "pass two", without_comment(pub("rsa_enc"))});
        sh("ssh-keygen -q -t ecdsa -b 256 -N '' -C 'ecdsa key' -f " + d + "/ecdsa_plain");
        forms_.push_back({"OpenSSH ECDSA plain", key("ecdsa_plain"), std::nullopt, pub("ecdsa_plain")});
        sh("ssh-keygen -q -t rsa -b 2048 -m PEM -N 'pass3' -f " + d + "/rsa_pem");
        forms_.push_back({"PKCS#1 RSA legacy AES-128-CBC (ssh-keygen)", key("rsa_pem"), "pass3", without_comment(pub("rsa_pem"))});
        sh("openssl genrsa -traditional -aes128 -passout pass:pass4 -out " + d + "/rsa_trad 2048");
        forms_.push_back({"PKCS#1 RSA legacy AES-128-CBC (openssl)", key("rsa_trad"), "pass4", ssh_y("rsa_trad", "pass4")});
        sh("ssh-keygen -q -t rsa -b 2048 -m PKCS8 -N '' -f " + d + "/rsa_p8");
        forms_.push_back({"PKCS#8 RSA plain", key("rsa_p8"), std::nullopt, without_comment(pub("rsa_p8"))});
        sh("openssl genpkey -algorithm ed25519 -out " + d + "/ed_p8");
        forms_.push_back({"PKCS#8 Ed25519 plain", key("ed_p8"), std::nullopt, ed25519_line("ed_p8")});
        sh("openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:pass5 -in " + d + "/ed_p8 -out " + d + "/ed_p8e");
        forms_.push_back({"PKCS#8 Ed25519 encrypted", key("ed_p8e"), "pass5", ed25519_line("ed_p8")});
        sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + d + "/ec_p8");
        sh("openssl pkcs8 -topk8 -v2 aes-256-cbc -passout pass:pass6 -in " + d + "/ec_p8 -out " + d + "/ec_p8e");
        forms_.push_back({"PKCS#8 EC encrypted", key("ec_p8e"), "pass6", ssh_y("ec_p8", "")});
        sh("openssl ec -in " + d + "/ec_p8 -aes128 -passout pass:pass7 -out " + d + "/ec_sec1e");
        forms_.push_back({"SEC1 EC AES-128-CBC", key("ec_sec1e"), "pass7", ssh_y("ec_p8", "")});
        sh("openssl ecparam -name secp384r1 -genkey -noout -out " + d + "/ec384");
        forms_.push_back({"SEC1 EC P-384 plain", key("ec384"), std::nullopt, ssh_y("ec384", "")});
    }

    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static const Form& form(std::string_view name) {
        for (const Form& f : forms_)
            if (f.name == name) return f;
        throw std::runtime_error("no such fixture form");
    }

    static inline fs::path dir_;
    static inline std::vector<Form> forms_;
};

TEST_F(KeyForms, FixturesHaveTheFormsTheyClaim) {
    EXPECT_NE(form("PKCS#1 RSA legacy AES-128-CBC (openssl)").text.find("DEK-Info: AES-128-CBC"), std::string::npos);
    EXPECT_NE(form("PKCS#1 RSA legacy AES-128-CBC (ssh-keygen)").text.find("BEGIN RSA PRIVATE KEY"), std::string::npos);
    EXPECT_NE(form("SEC1 EC AES-128-CBC").text.find("BEGIN EC PRIVATE KEY"), std::string::npos);
    EXPECT_NE(form("SEC1 EC P-384 plain").text.find("BEGIN EC PRIVATE KEY"), std::string::npos);
    EXPECT_NE(form("PKCS#8 Ed25519 encrypted").text.find("BEGIN ENCRYPTED PRIVATE KEY"), std::string::npos);
    EXPECT_NE(form("PKCS#8 RSA plain").text.find("BEGIN PRIVATE KEY"), std::string::npos);
    for (const Form& f : forms_) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(looks_encrypted(f.text), f.passphrase.has_value());
    }
}

TEST_F(KeyForms, EveryFormWithEveryPassphrase) {
    ASSERT_EQ(forms_.size(), 12u);
    for (const Form& f : forms_) {
        struct Try {
            std::string_view name;
            std::optional<std::string> passphrase;
            bool opens;
        };
        std::vector<Try> tries;
        if (f.passphrase) {
            tries = {{"no passphrase", std::nullopt, false},
                     {"empty passphrase", std::string(), false},
                     {"wrong passphrase", std::string("wrong"), false},
                     {"right passphrase", f.passphrase, true}};
        } else {
            tries = {{"no passphrase", std::nullopt, true}, {"needless passphrase", std::string("any"), true}};
        }
        for (const Try& t : tries) {
            SCOPED_TRACE(f.name + ", " + std::string(t.name));
            auto line = public_line(f.text, t.passphrase);
            if (t.opens) {
                ASSERT_TRUE(line) << line.error();
                EXPECT_EQ(*line, f.public_line);
            } else {
                ASSERT_FALSE(line);
                EXPECT_EQ(line.error(), Error(ErrorKind::AuthFailed, encrypted_message));
            }
        }
    }
}

TEST_F(KeyForms, TextThatIsNoKeyCannotBeRead) {
    std::string damaged = form("OpenSSH Ed25519 plain").text;
    damaged.erase(60, 40);  // a hole in the Base64 body
    const std::string cases[] = {"", "hello", "-----BEGIN OPENSSH PRIVATE KEY-----\n!!\n-----END OPENSSH PRIVATE KEY-----\n",
                                 damaged};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const std::string& text = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        auto r = import_private_key(text, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::AuthFailed);
        EXPECT_TRUE(r.error().message.starts_with(unreadable_prefix)) << r.error().message;
        EXPECT_GT(r.error().message.size(), unreadable_prefix.size());
    }
}

// Reads `text` without a passphrase in a child whose controlling terminal is a fresh pty: the child
// must answer by itself. Gives the child's terminal output, or empty when it had to be killed.
std::optional<std::string> import_on_a_terminal(const std::string& text, int& exit_code) {
    int master = -1;
    pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << std::strerror(errno);
        return std::nullopt;
    }
    if (pid == 0) {
        auto r = import_private_key(text, std::nullopt);
        ::_exit(!r && r.error().message == encrypted_message ? 0 : 3);
    }
    std::string seen;
    bool exited = false;
    int status = 0;
    for (int i = 0; i < 200 && !exited; ++i) {  // at most about 20 s
        pollfd p{master, POLLIN, 0};
        ssize_t n = 0;
        char buf[256];
        if (::poll(&p, 1, 100) > 0) n = ::read(master, buf, sizeof buf);
        if (n > 0) {
            seen.append(buf, static_cast<std::size_t>(n));
        } else {
            ::usleep(100 * 1000);  // a hung-up pty polls ready at once; pace the loop anyway
        }
        exited = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    ::close(master);
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return std::nullopt;
    }
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return seen;
}

TEST_F(KeyForms, NeverAsksOnTheTerminal) {
    for (std::string_view name : {"PKCS#8 EC encrypted", "PKCS#1 RSA legacy AES-128-CBC (openssl)", "SEC1 EC AES-128-CBC",
                                  "PKCS#8 Ed25519 encrypted", "OpenSSH Ed25519 encrypted"}) {
        SCOPED_TRACE(name);
        int code = -1;
        auto seen = import_on_a_terminal(form(name).text, code);
        ASSERT_TRUE(seen) << "the import waited on the terminal";
        EXPECT_EQ(seen->find("pass phrase"), std::string::npos);
        EXPECT_EQ(code, 0);
    }
}

TEST(GenerateTest, TwoKeysDifferAndEachReadsBack) {
    auto a = generate_ed25519("a@host");
    auto b = generate_ed25519("a@host");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->private_openssh != b->private_openssh);  // never print private texts
    EXPECT_NE(a->public_openssh, b->public_openssh);
    EXPECT_NE(a->fingerprint, b->fingerprint);
    for (const GeneratedKey* k : {&*a, &*b}) {
        EXPECT_TRUE(k->private_openssh.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
        EXPECT_TRUE(k->private_openssh.ends_with("-----END OPENSSH PRIVATE KEY-----\n"));
        EXPECT_EQ(k->private_openssh.find('\r'), std::string::npos);
        auto line = public_line(k->private_openssh, std::nullopt);
        ASSERT_TRUE(line) << line.error();
        EXPECT_EQ(*line, k->public_openssh);
        EXPECT_TRUE(import_private_key(k->private_openssh, std::nullopt));
    }
}

TEST(GenerateTest, FingerprintIsTheHostKeyFingerprintOfTheKey) {
    auto k = generate_ed25519("");
    ASSERT_TRUE(k);
    EXPECT_EQ(k->fingerprint.size(), 50u);
    EXPECT_TRUE(k->fingerprint.starts_with("SHA256:"));
    auto blob = base64::decode(k->public_openssh.substr(12));
    ASSERT_TRUE(blob);
    auto r = check_host_key("ssh-ed25519", *blob, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(std::get<HostKeyPrompt>(*r.error().trust).sha256, k->fingerprint);
}

TEST(GenerateTest, SshKeygenAgreesOnLineCommentAndFingerprint) {
    char tmpl[] = "/tmp/olvex-gen-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    struct Case {
        std::string_view name;
        std::string comment;
    };
    const Case cases[] = {{"usual", "user@laptop"}, {"empty", ""}, {"blanks and UTF-8", "olvex key für mich"},
                          {"padding-sized", "1234567"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto k = generate_ed25519(c.comment);
        ASSERT_TRUE(k);
        EXPECT_EQ(k->public_openssh.ends_with(c.comment.empty() ? "" : " " + c.comment), true);
        EXPECT_EQ(std::count(k->public_openssh.begin(), k->public_openssh.end(), ' ') >= 2, !c.comment.empty());
        const fs::path key = dir / "id";
        {
            std::ofstream f(key, std::ios::binary | std::ios::trunc);
            f << k->private_openssh;
        }
        ::chmod(key.c_str(), 0600);
        auto y = run("ssh-keygen -y -f " + key.string());
        ASSERT_TRUE(y) << "ssh-keygen refused the generated key";
        EXPECT_EQ(first_line(*y), k->public_openssh);
        {
            std::ofstream f(dir / "id.pub", std::ios::trunc);
            f << k->public_openssh << "\n";
        }
        auto l = run("ssh-keygen -l -E sha256 -f " + (dir / "id.pub").string());
        ASSERT_TRUE(l);
        std::istringstream fields(*l);
        std::string bits, fp;
        fields >> bits >> fp;
        EXPECT_EQ(fp, k->fingerprint);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(GenerateTest, DebugFormLeavesThePrivateKeyOut) {
    auto k = generate_ed25519("me");
    ASSERT_TRUE(k);
    std::ostringstream os;
    os << *k;
    const std::string shown = os.str();
    EXPECT_NE(shown.find(k->public_openssh), std::string::npos);
    EXPECT_NE(shown.find(k->fingerprint), std::string::npos);
    EXPECT_EQ(shown.find("PRIVATE KEY"), std::string::npos);
    // No stretch of the private body either (checked without printing it).
    std::string body_line = k->private_openssh.substr(k->private_openssh.find('\n') + 1, 40);
    EXPECT_TRUE(shown.find(body_line) == std::string::npos);
}

TEST(HostKeyTest, LibsshKeyIsHashedLikeOpenSsh) {
    ssh_key key = nullptr;
    ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ECDSA_P256, 256, &key), SSH_OK);
    unsigned char* hash = nullptr;
    std::size_t hlen = 0;
    ASSERT_EQ(ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen), 0);
    char* expected = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
    std::string want(expected);
    ssh_string_free_char(expected);
    ssh_clean_pubkey_hash(&hash);

    auto r = check_host_key(key, std::nullopt);
    ASSERT_FALSE(r);
    const auto& prompt = std::get<HostKeyPrompt>(*r.error().trust);
    EXPECT_EQ(prompt.algorithm, "ecdsa-sha2-nistp256");
    EXPECT_EQ(prompt.sha256, want);
    EXPECT_TRUE(check_host_key(key, want));
    ssh_key_free(key);
}

}  // namespace
}  // namespace olvex::keys
