#pragma once
// Per peer, the highest frame counter this side accepted, kept in a small private file so that
// a frame the relay recorded before a restart is refused after it (E2ESession::refuseUpTo).
//
// A floor belongs to the peer's id and its agreement key: a new key starts a new counter space,
// and frames sealed with the old key cannot open under the new one anyway. The floors of an id's
// earlier keys are kept, so that the id paired again with an old key still refuses what was
// recorded under it.
//
// Two ways to keep the file, by what a lost rise would cost:
//  - writeAhead: before a frame above what the file covers is acted on, the file is raised to
//    that counter plus kMargin and synced. Every counter acted on is therefore on disk before
//    its request runs, whatever the crash. Counters are microseconds on the peer's clock, so the
//    margin makes this one write for each second of the peer's traffic. At close the exact
//    highest counters replace the margins, so a clean restart refuses nothing the peer sends
//    next; after a crash the peer's frames of the following second are refused.
//  - lazy: written at most once a kLazyInterval (the first a full interval after the start) and
//    at close, merged with what other processes of the same side wrote (the highest wins). A
//    crash loses at most the last interval's rises; for a side that only takes replies to its
//    own requests, whose ids no later process reuses, a frame replayed from that interval
//    answers nothing and is dropped.
//
// Not synchronised: one thread at a time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillory {

class ReplayFloors {
public:
    enum class Durability { writeAhead, lazy };

    static constexpr std::uint64_t kMargin = 1'000'000;  // about one second of the peer's counters
    static constexpr std::chrono::seconds kLazyInterval{1};
    static constexpr std::string_view kHeader = "quillory replay floors 1";
    static constexpr std::string_view kAsideSuffix = ".unreadable";

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Reads the file if there is one. An unreadable or malformed file counts as empty and is
    // moved aside (kAsideSuffix); see loadProblem(). Writes create the folder (0700) and the
    // file (0600).
    ReplayFloors(std::filesystem::path file, Durability durability, Clock clock = std::chrono::steady_clock::now);
    // Writes what close() writes.
    ~ReplayFloors();
    ReplayFloors(const ReplayFloors&) = delete;
    ReplayFloors& operator=(const ReplayFloors&) = delete;

    // Frames counted at or below this are replays for the peer with this key; 0 when none.
    std::uint64_t floor(const std::string& peerId, const std::string& peerKey) const;

    // Call when a frame counted `counter` has opened, before acting on it. False only when a
    // write that must come first failed: then the frame must be dropped.
    bool admit(const std::string& peerId, const std::string& peerKey, std::uint64_t counter);

    // Writes the exact highest counters accepted (writeAhead drops its margins). False when the
    // write failed. Nothing is written when nothing changed.
    bool close();

    // Why the file could not be used at start; empty when it could (or did not exist).
    const std::string& loadProblem() const { return loadProblem_; }

    // The file's text for these entries, and entries read back from such a text (none when the
    // text is not one); exposed for tests.
    struct Peer {
        std::string id;
        std::string key;
        auto operator<=>(const Peer&) const = default;
    };
    using Entries = std::map<Peer, std::uint64_t>;  // the highest counter of each
    static std::string format(const Entries& entries);
    static std::optional<Entries> parse(std::string_view text);

private:
    bool write(const Entries& entries);
    Entries readFile(std::string* problem) const;

    const std::filesystem::path file_;
    const Durability durability_;
    const Clock clock_;
    Entries loaded_;    // the file as it was at start: the floors of this run
    Entries accepted_;  // the exact highest counters accepted here
    Entries covered_;   // what the file holds now
    bool dirty_ = false;
    std::chrono::steady_clock::time_point lastWrite_;
    std::string loadProblem_;
};

}  // namespace quillory
