#pragma once
// Writes the relay's state file on a thread of its own, so that the relay's thread never waits
// for the disk: the store hands over a copy of the contents, the thread writes it through
// PrivateFile (temporary file, fsync, rename, fsync of the folder) and reports back through the
// event loop of the thread that made the writer.

#include <QObject>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tools/relay/relay_state_store.h"

namespace quillory {

class StateFileWriter final : public RelayStateStore::Writer {
public:
    explicit StateFileWriter(std::filesystem::path path);
    // Waits for the write under way. A write not yet begun, and a report not yet delivered, are
    // dropped (the store writes what is missing itself when it stops).
    ~StateFileWriter() override;
    StateFileWriter(const StateFileWriter&) = delete;
    StateFileWriter& operator=(const StateFileWriter&) = delete;

    void write(std::string contents, Done done) override;

private:
    struct Job {
        std::string contents;
        Done done;
    };
    void run();

    const std::filesystem::path path_;
    QObject reports_;  // reports are delivered in its thread, and dropped with it
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Job> next_;
    bool stopping_ = false;
    std::thread thread_;  // last: it starts once the rest is in place
};

}  // namespace quillory
