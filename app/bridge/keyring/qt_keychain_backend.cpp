#include "bridge/keyring/qt_keychain_backend.hpp"

#include <qt6keychain/keychain.h>

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <functional>
#include <future>
#include <memory>
#include <utility>

namespace olvex::app {

namespace {

// The process's one keyring thread (see the header for why there is only one). It is stopped and
// joined when the process ends; jobs still running then are deleted with their parent, `context`.
class KeyringThread {
public:
    static KeyringThread& instance() {
        static KeyringThread thread;
        return thread;
    }

    // Lives on the keyring thread: the parent of every job and the target of every posted call.
    [[nodiscard]] QObject* context() const { return context_; }

    KeyringThread(const KeyringThread&) = delete;
    KeyringThread& operator=(const KeyringThread&) = delete;

    ~KeyringThread() {
        thread_.quit();
        thread_.wait();
    }

private:
    KeyringThread() : context_(new QObject) {
        thread_.setObjectName(QStringLiteral("olvex-keyring"));
        context_->moveToThread(&thread_);
        // Runs on the keyring thread as its loop ends, before the thread is gone.
        QObject::connect(&thread_, &QThread::finished, context_, &QObject::deleteLater);
        thread_.start();
    }

    QThread thread_;
    QObject* context_;
};

struct JobEnd {
    QKeychain::Error error = QKeychain::OtherError;
    QByteArray data;  // a read's bytes
};

using JobMaker = std::function<QKeychain::Job*(QObject* parent)>;

// Makes and starts a job on the keyring thread and waits for it to finish, at most `timeout`.
JobEnd runJob(JobMaker make, std::chrono::milliseconds timeout) {
    auto done = std::make_shared<std::promise<JobEnd>>();
    std::future<JobEnd> end = done->get_future();
    QObject* context = KeyringThread::instance().context();
    const bool posted = QMetaObject::invokeMethod(
        context,
        [make = std::move(make), done, context] {
            QKeychain::Job* job = make(context);
            // QtKeychain deletes the job once it has emitted finished.
            job->setAutoDelete(true);
            job->setInsecureFallback(false);
            QObject::connect(job, &QKeychain::Job::finished, job, [done](QKeychain::Job* finished) {
                JobEnd result{finished->error(), {}};
                if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(finished);
                    read && result.error == QKeychain::NoError) {
                    result.data = read->binaryData();
                }
                done->set_value(std::move(result));
            });
            job->start();
        },
        Qt::QueuedConnection);
    if (!posted) return {};
    // A late job still sets `done`, which it shares: nobody reads it any more.
    if (end.wait_for(timeout) != std::future_status::ready) return {};
    return end.get();
}

KeyringStatus statusOf(QKeychain::Error error) {
    switch (error) {
    case QKeychain::NoError: return KeyringStatus::ok;
    case QKeychain::EntryNotFound: return KeyringStatus::notFound;
    default: return KeyringStatus::failed;
    }
}

}  // namespace

QtKeychainBackend::QtKeychainBackend(QString service, std::chrono::milliseconds timeout)
    : service_(std::move(service)), timeout_(timeout) {
    (void)KeyringThread::instance();
}

KeyringRead QtKeychainBackend::read(const QString& account) {
    JobEnd end = runJob(
        [service = service_, account](QObject* parent) {
            auto* job = new QKeychain::ReadPasswordJob(service, parent);
            job->setKey(account);
            return job;
        },
        timeout_);
    return {statusOf(end.error), std::move(end.data)};
}

KeyringStatus QtKeychainBackend::write(const QString& account, const QByteArray& data) {
    // Binary, not text: QtKeychain hands text to libsecret as a C string, which would cut a value at
    // its first NUL. The bytes come back exactly from a read's binaryData.
    return statusOf(runJob(
                        [service = service_, account, data](QObject* parent) {
                            auto* job = new QKeychain::WritePasswordJob(service, parent);
                            job->setKey(account);
                            job->setBinaryData(data);
                            return job;
                        },
                        timeout_)
                        .error);
}

KeyringStatus QtKeychainBackend::remove(const QString& account) {
    return statusOf(runJob(
                        [service = service_, account](QObject* parent) {
                            auto* job = new QKeychain::DeletePasswordJob(service, parent);
                            job->setKey(account);
                            return job;
                        },
                        timeout_)
                        .error);
}

}  // namespace olvex::app
