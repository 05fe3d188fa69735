// olvex_bench: moves one file or one folder with the core, the way the app does, and reports the
// time. bench/run times the whole process (connect and sign-in included), as it does for every
// other client it compares, and checks the result itself.
//
//   olvex_bench PROTOCOL HOST PORT USER PASSWORD PIN DIRECTION LOCAL REMOTE
//
// PROTOCOL  sftp | ftp | ftpsExplicit | ftpsImplicit
// PIN       the host key (SFTP) or certificate (FTPS) fingerprint, "SHA256:..."; "-" for none
// DIRECTION upload | download          one file through one session's stream
//           upload-folder | download-folder
//                                      a folder item through the transfer queue and its 3 workers
//           pin                        connects without a pin and prints the fingerprint the
//                                      trust check offered (LOCAL and REMOTE are ignored)
//
// The password comes from the command line because this is a loopback benchmark against a
// throw-away account; nothing here is meant for a real server.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/base/error.hpp"
#include "core/base/log.hpp"
#include "core/base/options.hpp"
#include "core/runtime/runtime.hpp"
#include "core/service/connect.hpp"
#include "core/session/session.hpp"
#include "core/transfer/engine.hpp"
#include "core/transfer/queue.hpp"

namespace {

using namespace olvex;
using SteadyClock = std::chrono::steady_clock;

enum class Mode { Upload, Download, UploadFolder, DownloadFolder, Pin };

std::optional<Mode> mode_from_name(std::string_view s) {
    if (s == "upload") return Mode::Upload;
    if (s == "download") return Mode::Download;
    if (s == "upload-folder") return Mode::UploadFolder;
    if (s == "download-folder") return Mode::DownloadFolder;
    if (s == "pin") return Mode::Pin;
    return std::nullopt;
}

int usage() {
    std::cerr << "usage: olvex_bench PROTOCOL HOST PORT USER PASSWORD PIN DIRECTION LOCAL REMOTE\n"
                 "  PROTOCOL  sftp | ftp | ftpsExplicit | ftpsImplicit\n"
                 "  PIN       SHA256:... or - for none\n"
                 "  DIRECTION upload | download | upload-folder | download-folder | pin\n";
    return 2;
}

// The transcript's last lines, to show why a run failed. The transcript redacts secrets itself.
void print_tail(const Transcript& t, std::size_t count = 25) {
    auto lines = t.lines();
    std::size_t from = lines.size() > count ? lines.size() - count : 0;
    for (std::size_t i = from; i < lines.size(); ++i) std::cerr << "  " << lines[i] << "\n";
}

Task<Result<std::uint64_t>> move_file(ConnectOptions options, Transcript transcript, bool upload,
                                      std::string remote, LocalFile* file) {
    auto session = co_await connect_session(std::move(options), transcript, file->blocking_executor());
    if (!session) co_return fail(session.error());
    Progress progress;
    progress.report = [](std::uint64_t) {};
    progress.cancelled = std::make_shared<std::atomic<bool>>(false);
    Result<std::uint64_t> moved;
    if (upload) {
        moved = co_await (*session)->upload(remote, *file, progress, 0);
    } else {
        moved = co_await (*session)->download(remote, *file, progress, 0);
    }
    co_await (*session)->close();
    co_return moved;
}

// Runs a session's task on a strand of its own, as the app's callers do: the sessions' concurrent
// waits (an FTPS data handshake beside the preliminary reply) are not safe on several threads at
// once. Blocks this (non-runtime) thread until the task ends.
template <class T>
T on_strand(Runtime& rt, Task<T> task) {
    return asio::co_spawn(asio::make_strand(rt.io()), std::move(task), asio::use_future).get();
}

int run_pin(Runtime& rt, ConnectOptions options) {
    Transcript transcript;
    auto session = on_strand(rt, connect_session(std::move(options), transcript, rt.blocking_executor()));
    if (session) {
        on_strand(rt, [](SessionPtr s) -> Task<void> { co_await s->close(); }(std::move(*session)));
        std::cerr << "olvex_bench: the connection was trusted without a pin; nothing to print\n";
        return 1;
    }
    const Error& e = session.error();
    if (!e.trust) {
        std::cerr << "olvex_bench: " << e.display() << "\n";
        print_tail(transcript);
        return 1;
    }
    if (const auto* key = std::get_if<HostKeyPrompt>(&*e.trust)) {
        std::cout << key->sha256 << "\n";
    } else {
        std::cout << std::get<CertificatePrompt>(*e.trust).sha256 << "\n";
    }
    return 0;
}

int run_file(Runtime& rt, ConnectOptions options, bool upload, const std::string& local, std::string remote) {
    // Opening blocks; this thread is not one of the runtime's, so it may.
    auto file = LocalFile::open(local, upload ? LocalFile::Mode::Read : LocalFile::Mode::WriteTruncate,
                                rt.blocking_executor());
    if (!file) {
        std::cerr << "olvex_bench: " << file.error().display() << "\n";
        return 1;
    }
    Transcript transcript;
    auto start = SteadyClock::now();
    auto moved = on_strand(rt, move_file(std::move(options), transcript, upload, std::move(remote), &*file));
    double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
    if (moved && !upload) {
        if (auto flushed = file->flush(); !flushed) moved = fail(flushed.error());
    }
    file->close();
    if (!moved) {
        std::cerr << "olvex_bench: " << moved.error().display() << "\n";
        print_tail(transcript);
        return 1;
    }
    std::fprintf(stderr, "olvex_bench: %llu bytes in %.3f s, %.1f MB/s\n", static_cast<unsigned long long>(*moved),
                 seconds, seconds > 0 ? static_cast<double>(*moved) / seconds / 1e6 : 0.0);
    return 0;
}

// Keeps the newest state of the one top-level item (the folder) from the change feed and wakes
// the waiting main thread when it finishes. The main thread never copies the whole queue while
// the workers run: that would measure this tool instead of the transfers.
class FolderWatch : public transfer::TransferObserver {
public:
    void on_change(const transfer::ItemSnapshot& s) override {
        if (s.item.parent_id) return;
        std::lock_guard lock(mutex_);
        if (s.seq < seq_) return;
        seq_ = s.seq;
        finished_ = s.item.state.is_finished();
        if (finished_) cv_.notify_all();
    }
    // Waits until the folder has finished, looking at the queue itself now and then, so a change
    // it missed cannot hang it.
    void wait_finished(const transfer::TransferQueue& queue, transfer::ItemId id) {
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                if (cv_.wait_for(lock, std::chrono::seconds(1), [&] { return finished_; })) return;
            }
            for (const auto& item : queue.items())
                if (item.id == id && item.state.is_finished()) return;
        }
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t seq_ = 0;
    bool finished_ = false;
};

int run_folder(Runtime& rt, ConnectOptions options, bool upload, const std::string& local, std::string remote) {
    auto watch = std::make_shared<FolderWatch>();
    auto queue = transfer::TransferQueue::create(rt.executor(), watch);
    auto config = standard_engine_config(rt.blocking_executor());
    // As in the app: worker i runs on lane i, so each connection has a thread of its own.
    config.lanes = rt.lane_executors();
    transfer::start_workers(queue, std::move(config));

    transfer::Job job;
    job.site_id = "bench";
    job.options = std::move(options);
    job.remote = std::move(remote);
    job.local = local;
    job.direction = upload ? transfer::TransferDirection::Upload : transfer::TransferDirection::Download;
    job.collision = transfer::Collision::Overwrite;

    auto start = SteadyClock::now();
    auto id = queue.enqueue(std::move(job));
    watch->wait_finished(queue, id);
    double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();

    std::optional<transfer::TransferItem> folder;
    std::uint64_t files = 0, bytes = 0, not_done = 0;
    for (const auto& item : queue.items()) {
        if (item.id == id) folder = item;
        if (item.parent_id != id || item.is_folder) continue;
        ++files;
        bytes += item.done_bytes;
        if (item.state.kind != transfer::TransferState::Kind::Done) {
            if (not_done++ < 5) std::cerr << "olvex_bench: " << item.remote << ": " << item.state << "\n";
        }
    }
    rt.shutdown();
    if (!folder) {
        std::cerr << "olvex_bench: the folder item vanished from the queue\n";
        return 1;
    }
    if (folder->state.kind != transfer::TransferState::Kind::Done || not_done > 0) {
        std::cerr << "olvex_bench: folder ended " << folder->state << ", " << not_done << " of " << files
                  << " files not done\n";
        return 1;
    }
    std::fprintf(stderr, "olvex_bench: %llu files, %llu bytes in %.3f s, %.1f MB/s\n",
                 static_cast<unsigned long long>(files), static_cast<unsigned long long>(bytes), seconds,
                 seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 10) return usage();
    auto protocol = protocol_from_name(argv[1]);
    auto mode = mode_from_name(argv[7]);
    char* end = nullptr;
    unsigned long port = std::strtoul(argv[3], &end, 10);
    if (!protocol || !mode || *end != '\0' || port == 0 || port > 65535) return usage();

    ConnectOptions options = ConnectOptions::make(*protocol, argv[2], argv[4], Auth::password(argv[5]));
    options.port = static_cast<std::uint16_t>(port);
    std::string pin = argv[6];
    if (pin != "-" && *mode != Mode::Pin) {
        if (*protocol == Protocol::Sftp) {
            options.trust.host_key_pin = pin;
        } else {
            options.trust.certificate_pin = pin;
        }
    }

    // Three workers, each with a session on its own, plus the blocking pool's local file work.
    Runtime rt(4, 4, "olvex-bench");
    switch (*mode) {
        case Mode::Pin: return run_pin(rt, std::move(options));
        case Mode::Upload: return run_file(rt, std::move(options), true, argv[8], argv[9]);
        case Mode::Download: return run_file(rt, std::move(options), false, argv[8], argv[9]);
        case Mode::UploadFolder: return run_folder(rt, std::move(options), true, argv[8], argv[9]);
        case Mode::DownloadFolder: return run_folder(rt, std::move(options), false, argv[8], argv[9]);
    }
    return usage();
}
