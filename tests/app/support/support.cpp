/*
 * Gives the app's tests their temporary folders, the recording secret store and transfer listener,
 * and small file and thread lookups. The recorders append under their own mutex and hand out
 * copies, so a test can read them while other threads still report. Waiting for a condition or for
 * a thread's end is bounded, and the result tells whether it came about.
 */
#include "tests/app/support/support.hpp"

#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

namespace olvex::app::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "olvex-app-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer, and pattern
    // holds the real path afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code remove_all reports a failed removal there instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

QString TempDir::qpath(const std::string& below) const {
    // Joining an empty name would add a trailing slash, so the folder itself is returned as it is.
    return QString::fromStdString((below.empty() ? path_ : path_ / below).string());
}

std::optional<QString> RecordingSecretStore::read(const QString& key) { return values_.read(key); }

void RecordingSecretStore::write(const QString& key, const QString& value) {
    // The value is changed first: if that throws, no change is recorded. The mutex guards the list
    // alone.
    values_.write(key, value);
    std::lock_guard lock(mutex_);
    changes_.push_back(QStringLiteral("write ") + key);
}

void RecordingSecretStore::remove(const QString& key) {
    values_.remove(key);
    std::lock_guard lock(mutex_);
    changes_.push_back(QStringLiteral("remove ") + key);
}

std::vector<QString> RecordingSecretStore::changes() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

void RecordingSecretStore::forgetChanges() {
    std::lock_guard lock(mutex_);
    changes_.clear();
}

void RecordingListener::transferChanged(const TransferItem& item) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(item);
    }
    // Notified after the lock is released, so a woken waiter can take the mutex at once.
    changed_.notify_all();
}

std::vector<TransferItem> RecordingListener::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

bool RecordingListener::waitFor(const std::function<bool(const std::vector<TransferItem>&)>& done) const {
    std::unique_lock lock(mutex_);
    // `done` runs with the mutex held, so it must look only at the vector it is given: calling
    // items() from it would deadlock. After 90 seconds its last answer is returned.
    return changed_.wait_for(lock, std::chrono::seconds(90), [&] { return done(items_); });
}

bool threadRunning(const std::string& name) {
    std::error_code ec;
    // If the folder cannot be opened, the loop has no rounds and the answer is false. Linux keeps
    // at most 15 characters of a thread's name, so a longer `name` never matches.
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        // A thread can end between the listing and the read: its name then reads as empty.
        std::ifstream in(task.path() / "comm");
        std::string comm;
        std::getline(in, comm);
        if (comm == name) return true;
    }
    return false;
}

bool threadGone(const std::string& name) {
    // 500 rounds of 20 ms make about 10 seconds, plus the time of the lookups.
    for (int i = 0; i < 500; ++i) {
        if (!threadRunning(name)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace olvex::app::test
