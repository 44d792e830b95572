#include "tools/relay/state_file_writer.h"

#include <QMetaObject>

#include <utility>

#include "core/private_file.h"

namespace quillory {

StateFileWriter::StateFileWriter(std::filesystem::path path) : path_(std::move(path)), thread_([this] { run(); }) {}

StateFileWriter::~StateFileWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void StateFileWriter::write(std::string contents, Done done) {
    {
        std::lock_guard lock(mutex_);
        next_ = Job{std::move(contents), std::move(done)};
    }
    wake_.notify_one();
}

void StateFileWriter::run() {
    for (;;) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return next_.has_value() || stopping_; });
        if (stopping_) return;
        Job job = std::move(*std::exchange(next_, std::nullopt));
        lock.unlock();
        std::string error = PrivateFile::write(path_, job.contents);
        QMetaObject::invokeMethod(
            &reports_, [done = std::move(job.done), error = std::move(error)] { done(error); }, Qt::QueuedConnection);
    }
}

}  // namespace quillory
