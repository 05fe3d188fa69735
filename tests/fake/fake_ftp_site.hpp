#pragma once

// A behavioural FTP server on 127.0.0.1 for whole engine runs: it takes any number of control
// connections (each on a thread of its own), signs anyone in, and serves an in-memory tree of
// folders and files with LIST, SIZE, MDTM, REST and RETR over EPSV or PASV. Unlike the scripted
// FakeFtp it does not care in which order commands come, so retries and second sessions work.
//
// Faults: the first N RETRs of a path can be cut after K bytes, the way a network cut or a
// server that gives up looks to the client.
//
// Every wait is bounded; stop() (or the destructor) shuts every socket down and joins every
// thread, so nothing outlives the test.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace olvex::test {

class FakeFtpSite {
public:
    FakeFtpSite();
    ~FakeFtpSite();
    FakeFtpSite(const FakeFtpSite&) = delete;
    FakeFtpSite& operator=(const FakeFtpSite&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

    // A file with its bytes at an absolute path; the folders above it are made, and it is listed
    // in its folder unless `listed` is false (bytes a hostile listing line would lead to).
    void add_file(const std::string& path, std::string data, bool listed = true);
    void add_dir(const std::string& path);
    // A line in a folder's listing with nothing behind it; the name goes out verbatim. `type` is
    // the first letter of the mode: '-' a file, 'd' a folder, 'l' a link ("name -> target").
    void add_listing_entry(const std::string& dir, std::string name, char type, std::uint64_t size = 0);

    struct Cut {
        std::string path;          // the RETR argument, exactly as received
        int times = 1;             // how many RETRs of it are cut, from the first on
        std::uint64_t after = 0;   // bytes sent (counted from the REST offset) before the cut
        bool drop_control = true;  // the control connection goes too (a network cut); else 426
        bool reset = false;        // the data connection ends with RST instead of FIN
    };
    void cut_retr(Cut cut);

    // The commands of every control connection, in the order the connections came (a PASS
    // argument is masked).
    [[nodiscard]] std::vector<std::vector<std::string>> sessions() const;
    [[nodiscard]] int cuts() const;

    // Shuts every socket down and joins every thread.
    void stop();

private:
    struct Listed {
        std::string name;
        char type = '-';
        std::uint64_t size = 0;
    };
    struct Conn;

    void accept_loop();
    void serve(int control, std::size_t index);
    bool handle(Conn& c, const std::string& line);
    bool retr(Conn& c, const std::string& path);
    void list(Conn& c, const std::string& path);
    int open_data(Conn& c);
    void add_dir_locked(const std::string& path);

    int track(int fd);
    void release(int& fd);

    std::uint16_t port_ = 0;
    int listener_ = -1;

    mutable std::mutex mutex_;
    std::map<std::string, std::vector<Listed>> dirs_;
    std::map<std::string, std::shared_ptr<const std::string>> files_;
    std::vector<Cut> cuts_planned_;
    int cuts_ = 0;
    std::vector<std::vector<std::string>> sessions_;
    std::set<int> open_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace olvex::test
