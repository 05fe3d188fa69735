#pragma once

#include <filesystem>
#include <functional>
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
// site's last connect. Every operation runs on the calling thread. Other cores on the folder, in
// this process or another, change the file too, so every change reads the file anew under the
// folder's write lock, makes only its own change (by id) to what it read, writes that, and keeps
// it as its list: no core drops what another one saved. A change that fails leaves the file and
// the list as they were. Reads of the list never read the file; another core's changes show here
// after this store's next change.
class SiteStore {
public:
    // Creates the data folder (with its parents) and reads its "sites.json"; a missing file is an
    // empty list. A file that cannot be read or is not a list of sites is refused with
    // "reading saved sites: {file}: {why}", which says where it is wrong.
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
    // One change of the saved sites. It makes the data folder again if it is gone, takes the
    // folder's write lock (a flock on "sites.json.lock", which keeps other processes' writers out),
    // reads "sites.json" (a missing file is an empty list, one that cannot be read fails as `open`
    // does), lets `change` change what it read, writes the result to "sites.json.tmp", flushes it,
    // renames it over "sites.json" and takes it as the list. When `change` refuses, nothing is
    // written and the list becomes what was read; when the write fails, nothing changes. Called
    // with `sites_mutex_` held.
    [[nodiscard]] Status change_sites(const std::function<Status(std::vector<Site>&)>& change);
    // Changes the site `id` through `change_sites`; gives the site as written.
    [[nodiscard]] Result<Site> update_site(const std::string& id, const std::function<void(Site&)>& change);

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
