#include "app/platform/keychain_store.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <memory>
#include <utility>
#include <vector>

#include <qt6keychain/keychain.h>

namespace quillory {

namespace {

QString toQString(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Jobs handed to QtKeychain that have not finished, oldest first. QtKeychain runs jobs one at a
// time in the order they were started, so only the oldest can be running; the rest wait.
std::vector<QPointer<QKeychain::Job>>& unfinishedJobs() {
    static std::vector<QPointer<QKeychain::Job>> jobs;
    return jobs;
}

// Drops job, and any job already destroyed, from the unfinished ones.
void forget(const QKeychain::Job* job) {
    std::erase_if(unfinishedJobs(), [job](const QPointer<QKeychain::Job>& entry) {
        return entry.isNull() || entry.data() == job;
    });
}

bool isRunning(const QKeychain::Job* job) {
    forget(nullptr);
    const auto& jobs = unfinishedJobs();
    return !jobs.empty() && jobs.front().data() == job;
}

// Runs job in a local event loop until it finishes or timeout passes. Gives back the finished
// job, or nothing when it did not finish in time.
template <typename Job>
std::unique_ptr<Job> runToCompletion(std::unique_ptr<Job> job, std::chrono::milliseconds timeout) {
    // Without an application object no event loop can run and the job would never start.
    if (QCoreApplication::instance() == nullptr) return nullptr;
    Job* const raw = job.get();
    job->setAutoDelete(false);
    unfinishedJobs().emplace_back(raw);
    QObject::connect(raw, &QKeychain::Job::finished, raw, [raw] { forget(raw); });

    bool finished = false;
    QEventLoop loop;
    // The loop is the context: these connections go with it if the job outlives this call.
    QObject::connect(raw, &QKeychain::Job::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    QTimer::singleShot(timeout, &loop, &QEventLoop::quit);
    job->start();
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (finished) return job;

    if (isRunning(raw)) {
        // The service has the request and the backend will call back into the job, so the job
        // must outlive this call; it deletes itself once it finishes.
        job->setAutoDelete(true);
        (void)job.release();
    } else {
        // Still queued behind a stuck job: deleting it means it never runs, so the failure
        // reported now stays true.
        forget(raw);
    }
    return nullptr;
}

template <typename Job>
bool succeeded(const std::unique_ptr<Job>& job) {
    return job != nullptr && job->error() == QKeychain::NoError;
}

}  // namespace

KeychainStore::KeychainStore(std::string service, std::chrono::milliseconds timeout)
    : service_(std::move(service)), timeout_(timeout) {}

std::optional<Bytes> KeychainStore::data(const std::string& key) {
    auto job = std::make_unique<QKeychain::ReadPasswordJob>(toQString(service_));
    job->setKey(toQString(key));
    job = runToCompletion(std::move(job), timeout_);
    // An absent entry and a failing service look the same to the caller: nothing.
    if (!succeeded(job)) return std::nullopt;
    const QByteArray stored = job->binaryData();
    return Bytes(stored.begin(), stored.end());
}

bool KeychainStore::set(const Bytes& value, const std::string& key) {
    // The backend replaces only an item whose attributes all match; clearing first also removes
    // an item of another kind under this key, which would shadow the new value on reads.
    if (!clear(key)) return false;
    auto job = std::make_unique<QKeychain::WritePasswordJob>(toQString(service_));
    job->setKey(toQString(key));
    job->setBinaryData(
        QByteArray(reinterpret_cast<const char*>(value.data()), static_cast<qsizetype>(value.size())));
    return succeeded(runToCompletion(std::move(job), timeout_));
}

void KeychainStore::remove(const std::string& key) { (void)clear(key); }

bool KeychainStore::clear(const std::string& key) {
    auto job = std::make_unique<QKeychain::DeletePasswordJob>(toQString(service_));
    job->setKey(toQString(key));
    // An absent key is reported as an error, and is just as cleared.
    return runToCompletion(std::move(job), timeout_) != nullptr;
}

}  // namespace quillory
