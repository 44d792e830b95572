#include "core/replay_floors.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "core/json_value.h"
#include "core/private_file.h"

namespace quillory {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxCounter = std::numeric_limits<std::uint64_t>::max();

std::uint64_t withMargin(std::uint64_t counter) {
    return counter > kMaxCounter - ReplayFloors::kMargin ? kMaxCounter : counter + ReplayFloors::kMargin;
}

std::optional<std::uint64_t> decimal(const std::string* text) {
    if (text == nullptr || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

void raise(ReplayFloors::Entries& into, const ReplayFloors::Peer& peer, std::uint64_t counter) {
    std::uint64_t& held = into[peer];
    held = std::max(held, counter);
}

std::uint64_t counterOf(const ReplayFloors::Entries& entries, const ReplayFloors::Peer& peer) {
    const auto found = entries.find(peer);
    return found == entries.end() ? 0 : found->second;
}

}  // namespace

ReplayFloors::ReplayFloors(fs::path file, Durability durability, Clock clock)
    : file_(std::move(file)), durability_(durability), clock_(std::move(clock)), lastWrite_(clock_()) {
    loaded_ = readFile(&loadProblem_);
    covered_ = loaded_;
    if (loadProblem_.empty()) return;
    // Kept for whoever looks into it; the next write starts a new file.
    const fs::path aside = fs::path(file_).concat(kAsideSuffix);
    std::error_code error;
    fs::rename(file_, aside, error);
    loadProblem_ += error ? " (and it could not be moved aside)" : "; moved aside to " + aside.string();
}

ReplayFloors::~ReplayFloors() { close(); }

std::string ReplayFloors::format(const Entries& entries) {
    JSONValue::Array peers;
    for (const auto& [peer, counter] : entries) {
        peers.emplace_back(JSONValue::Object{
            {"counter", JSONValue(std::to_string(counter))},
            {"id", JSONValue(peer.id)},
            {"key", JSONValue(peer.key)},
        });
    }
    return CanonicalJSON::string(JSONValue(JSONValue::Object{
               {"format", JSONValue(std::string(kHeader))},
               {"peers", JSONValue(std::move(peers))},
           })) +
           "\n";
}

std::optional<ReplayFloors::Entries> ReplayFloors::parse(std::string_view text) {
    const std::optional<JSONValue> value = JSONValue::parse(text);
    if (!value) return std::nullopt;
    const JSONValue* header = (*value)["format"];
    const JSONValue* peers = (*value)["peers"];
    if (header == nullptr || header->stringPointer() == nullptr || *header->stringPointer() != kHeader ||
        peers == nullptr || peers->arrayValue() == nullptr) {
        return std::nullopt;
    }
    Entries entries;
    for (const JSONValue& member : *peers->arrayValue()) {
        const JSONValue* id = member["id"];
        const JSONValue* key = member["key"];
        const std::optional<std::uint64_t> counter = decimal(member["counter"] ? member["counter"]->stringPointer() : nullptr);
        if (id == nullptr || id->stringPointer() == nullptr || key == nullptr || key->stringPointer() == nullptr ||
            !counter) {
            return std::nullopt;
        }
        raise(entries, Peer{*id->stringPointer(), *key->stringPointer()}, *counter);
    }
    return entries;
}

ReplayFloors::Entries ReplayFloors::readFile(std::string* problem) const {
    std::string error;
    const std::optional<std::string> text = PrivateFile::read(file_, error);
    if (!text) {
        if (problem != nullptr) *problem = error;
        return {};
    }
    std::optional<Entries> entries = parse(*text);
    if (!entries) {
        if (problem != nullptr) *problem = file_.string() + " is not a replay-floor file";
        return {};
    }
    return std::move(*entries);
}

std::uint64_t ReplayFloors::floor(const std::string& peerId, const std::string& peerKey) const {
    const Peer peer{peerId, peerKey};
    return std::max(counterOf(loaded_, peer), counterOf(accepted_, peer));
}

bool ReplayFloors::admit(const std::string& peerId, const std::string& peerKey, std::uint64_t counter) {
    const Peer peer{peerId, peerKey};
    raise(accepted_, peer, counter);
    dirty_ = true;
    if (durability_ == Durability::writeAhead) {
        const auto found = covered_.find(peer);
        if (found != covered_.end() && counter <= found->second) return true;
        Entries raised = covered_;
        raised[peer] = withMargin(counter);
        if (!write(raised)) return false;
        covered_ = std::move(raised);
        return true;  // still dirty: close() replaces the margin with the exact counter
    }
    const auto now = clock_();
    if (now - lastWrite_ >= kLazyInterval) {
        Entries merged = readFile(nullptr);
        for (const auto& [held, highest] : accepted_) raise(merged, held, highest);
        lastWrite_ = now;
        if (write(merged)) {
            covered_ = std::move(merged);
            dirty_ = false;
        }
    }
    return true;  // a lost lazy write costs at most an interval's rises, which ids answer for
}

bool ReplayFloors::close() {
    if (!dirty_) return true;
    Entries exact = durability_ == Durability::writeAhead ? covered_ : readFile(nullptr);
    for (const auto& [peer, highest] : accepted_) {
        if (durability_ == Durability::writeAhead) {
            exact[peer] = highest;  // the margin goes: nothing above highest was acted on
        } else {
            raise(exact, peer, highest);
        }
    }
    if (!write(exact)) return false;
    covered_ = std::move(exact);
    dirty_ = false;
    return true;
}

bool ReplayFloors::write(const Entries& entries) { return PrivateFile::write(file_, format(entries)).empty(); }

}  // namespace quillory
