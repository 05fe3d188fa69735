#include <string>

#include "core/base/ascii.hpp"
#include "core/ftp/session_adapter.hpp"

namespace olvex {

namespace {

bool is_tls(Protocol p) { return p == Protocol::FtpsExplicit || p == Protocol::FtpsImplicit; }

}  // namespace

FtpFeatures parse_features(std::span<const std::string> lines) {
    FtpFeatures f;
    for (const auto& line : lines) {
        std::string_view t = trim_ascii(line);
        // RFC 2389 3.2: a feature line is the feature name, then a space and its parameters; only
        // a space ends the name (a tab does not).
        std::string_view word = t.substr(0, t.find(' '));
        if (iequals_ascii(word, "MLSD")) f.mlsd = true;
        else if (iequals_ascii(word, "MLST")) f.mlst = true;
        else if (iequals_ascii(word, "UTF8")) f.utf8 = true;
        else if (iequals_ascii(word, "MFMT")) f.mfmt = true;
    }
    f.mlsd = f.mlsd || f.mlst;
    return f;
}

std::string_view ftp_protocol_label(Protocol protocol) {
    switch (protocol) {
    case Protocol::FtpsExplicit: return "ftps";
    case Protocol::FtpsImplicit: return "ftps-implicit";
    default: return "ftp";
    }
}

Task<Status> sign_in_ftp(FtpSession& session, const ConnectOptions& options) {
    if (options.protocol == Protocol::FtpsExplicit) {
        if (auto st = co_await session.start_tls(); !st) co_return st;
    }
    const auto* password = std::get_if<Auth::Password>(&options.auth.value);
    if (!password) co_return fail(ErrorKind::Unsupported, "FTP signs in with a password, not a key");

    auto user = co_await session.command("USER " + options.user);
    if (!user) co_return fail(std::move(user.error()));
    if (user->code == 331 || user->code == 332) {
        auto pass = co_await session.ensure_ready("PASS " + password->text, {230, 202});
        if (!pass) co_return fail(std::move(pass.error()));
    } else if (user->code != 230) {
        co_return fail(ftp::reply_error("USER " + options.user, *user));
    }

    if (is_tls(options.protocol)) {
        // RFC 4217 9: PBSZ 0 must come before PROT, and PROT P protects every data connection.
        auto pbsz = co_await session.ensure_ready("PBSZ 0", {200});
        if (!pbsz) co_return fail(std::move(pbsz.error()));
        auto prot = co_await session.ensure_ready("PROT P", {200});
        if (!prot) co_return fail(std::move(prot.error()));
    }

    // A refused FEAT only means no features. A FEAT without a whole reply, though, leaves a late
    // reply on the line that the next command would take for its own: that fails the connect.
    auto feat = co_await session.command("FEAT");
    if (!feat) co_return fail(std::move(feat.error()));
    FtpFeatures features;
    if (feat->code == 211) features = parse_features(feat->lines);
    session.set_features(features);

    if (features.utf8) {
        // Whatever the server answers is fine; only a missing answer is not.
        auto opts = co_await session.command("OPTS UTF8 ON");
        if (!opts) co_return fail(std::move(opts.error()));
    }

    auto type = co_await session.ensure_ready("TYPE I", {200});
    if (!type) co_return fail(std::move(type.error()));
    co_return Status{};
}

Task<Result<SessionPtr>> connect_ftp_session(ConnectOptions options, Transcript transcript) {
    if (options.protocol == Protocol::Sftp)
        co_return fail(ErrorKind::Internal, "an SFTP site cannot be reached over FTP");
    // Before any network activity and before any transcript line.
    if (!options.auth.is_password()) co_return fail(ErrorKind::Unsupported, "FTP signs in with a password, not a key");

    transcript.info("connecting to " + options.host + ":" + std::to_string(options.port) + " (" +
                    std::string(ftp_protocol_label(options.protocol)) + ")");
    std::optional<TlsParts> tls;
    if (is_tls(options.protocol)) {
        auto parts = TlsParts::make(options);
        if (!parts) co_return fail(std::move(parts.error()));
        tls = std::move(*parts);
    }
    // Opens the TCP connection within the time-out, runs the implicit TLS handshake and reads the
    // greeting. A failure anywhere drops the connection without QUIT.
    auto ftp = co_await FtpSession::open(ControlOptions::from(options), std::move(tls), transcript);
    if (!ftp) co_return fail(std::move(ftp.error()));
    if (auto st = co_await sign_in_ftp(**ftp, options); !st) co_return fail(std::move(st.error()));
    co_return std::make_unique<FtpSessionAdapter>(std::move(*ftp));
}

}  // namespace olvex
