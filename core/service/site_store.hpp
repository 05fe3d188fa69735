#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/service/site.hpp"
#include "core/base/error.hpp"
#include "core/base/log.hpp"
#include "core/base/options.hpp"

namespace olvex::service {

// The saved sites of one data folder, mirrored in its "sites.json", and the transcript of each
// site's last connect. Every operation runs on the calling thread; changes rewrite the whole file
// while the list's lock is held, so writes are serialised and each holds a complete list. Other
// cores on the folder, in this process or another, may write it too: the last write wins whole.
class SiteStore {
public:
    // Creates the data folder (with its parents) and reads its "sites.json"; a missing file is an
    // empty list.
    [[nodiscard]] static Result<SiteStore> open(const std::filesystem::path& data_dir);

    SiteStore(const SiteStore&) = delete;
    SiteStore(SiteStore&& other) noexcept;

    [[nodiscard]] const std::filesystem::path& sites_file() const { return sites_file_; }

    [[nodiscard]] std::vector<Site> sites() const;
    [[nodiscard]] Result<Site> find_site(const std::string& id) const;
    [[nodiscard]] Result<Site> save_site(Site site);
    [[nodiscard]] Status delete_site(const std::string& id);
    [[nodiscard]] Result<Site> trust_host_key(const std::string& id, const std::string& sha256);
    [[nodiscard]] Result<Site> trust_certificate(const std::string& id, const std::string& sha256);
    // Stamps a successful connect and rewrites the file.
    [[nodiscard]] Status stamp_connected(const std::string& id, std::int64_t unix_seconds);

    [[nodiscard]] std::vector<LogLine> connect_log(const std::string& id) const;
    void set_connect_log(const std::string& id, Transcript transcript);

private:
    SiteStore(std::filesystem::path sites_file, std::vector<Site> sites);
    // Writes the list to "sites.json.tmp", flushes it, and renames it over "sites.json", holding a
    // lock on "sites.json.lock" that keeps other processes' writers out meanwhile. Called with
    // `sites_mutex_` held.
    [[nodiscard]] Status store_sites(const std::vector<Site>& sites) const;

    std::filesystem::path sites_file_;
    mutable std::mutex sites_mutex_;
    std::vector<Site> sites_;
    mutable std::mutex logs_mutex_;
    std::map<std::string, Transcript> logs_;
};

// The connect options for one connect to `site` with the secrets of this call.
[[nodiscard]] Result<ConnectOptions> connect_options(const Site& site, const SiteSecrets& secrets);

// 16 lower-case hexadecimal characters from 8 bytes of the system's secure random generator.
[[nodiscard]] Result<std::string> new_site_id();

}  // namespace olvex::service
