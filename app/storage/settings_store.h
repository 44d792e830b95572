#pragma once
// Everything the user configures and every paired agent, in one record persisted as
// settings.json, and the store that owns that record for the whole process.

#include <QUrl>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/policy_engine.h"

namespace quillory {

// One paired agent, as the relay introduced it at pairing.
struct AuthorizedAgent {
    std::string id;                          // unique among the paired agents
    std::string name;                        // display name
    std::string edPub;                       // Ed25519 public key, Base64URL, as received
    std::string xPub;                        // X25519 public key, Base64URL, as received
    std::string fromIP;                      // the address the relay reported; may be empty
    double pairedAt = 0;                     // seconds since 1970-01-01 UTC
    std::optional<std::string> lastCommand;  // summary of the last request the agent ran
    std::optional<double> lastCommandAt;     // when it ran, seconds since 1970-01-01 UTC

    bool operator==(const AuthorizedAgent&) const = default;
};

// The name an agent is stored under when it pairs as `id` asking to be called `wanted`, so that
// no two paired agents share a name: `wanted`, or when another agent has it, "wanted (2)",
// "wanted (3)", … (the first one free; a count `wanted` already ends in is counted on, not
// doubled). An agent pairing again keeps the name it has while that still is `wanted` or one of
// its counted forms. An empty name stays empty: the id stands in for it. Names are compared
// byte for byte.
std::string uniqueAgentName(const std::vector<AuthorizedAgent>& agents, std::string_view id,
                            std::string_view wanted);

struct Settings {
    // Where a fresh installation connects.
    static constexpr std::string_view defaultRelayURL = "ws://127.0.0.1:8443";
    // Port assumed for pairing codes when the relay address names none.
    static constexpr std::string_view defaultRelayPort = "8443";
    static constexpr std::string_view defaultLanguage = "auto";
    // Used when the machine reports no name at all.
    static constexpr std::string_view fallbackMacName = "Mac";

    // Kept as the user typed it; normalised only where it is used.
    std::string relayURL{defaultRelayURL};
    std::string macName = suggestedMacName();
    std::vector<AuthorizedAgent> agents;  // in pairing order
    PolicyState policy;
    bool launchAtLogin = true;
    bool seenWelcome = false;
    std::string pinnedRelayKey;  // the relay's public key, pinned on first contact
    std::string language{defaultLanguage};

    bool operator==(const Settings&) const = default;

    // The WebSocket URL to connect to: the relay address without trailing "/" followed by the
    // Mac path. None unless it is a ws:// or wss:// URL with a host.
    std::optional<QUrl> macEndpoint() const;
    // "host:port" of the relay as written into pairing codes.
    std::string relayEndpointForCode() const;

    // The machine's pretty host name, else its network host name, trimmed; "Mac" when empty.
    static std::string suggestedMacName();

    // The file form: one object with all eight keys, sorted, indented by two spaces. None when
    // a number cannot be written as JSON (infinite or NaN).
    std::optional<std::string> jsonText() const;
    // Keys may be missing or null (they take their defaults) and unknown keys are ignored; a key
    // of the wrong type, or an agent without one of its six required keys (null does not count
    // as one), gives none.
    static std::optional<Settings> fromJSONText(std::string_view text);
};

// The single owner of the settings. Loads the file once, at construction; every change goes
// through update, which rewrites the whole file through a temporary file and a rename.
// current and update may be called from any thread; one mutex serialises them, so saves never
// interleave and each write holds one complete update.
class SettingsStore {
public:
    using ChangeCallback = std::function<void(const Settings&)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::string_view fileName = "settings.json";

    // The application's store at appConfigDirectory()/settings.json, created on first use,
    // never destroyed.
    static SettingsStore& shared();
    static std::filesystem::path defaultFile();

    // A store for the given file. clock names copies of an unreadable file kept aside.
    explicit SettingsStore(std::filesystem::path file,
                           Clock clock = std::chrono::system_clock::now);

    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    Settings current() const;
    // Applies change, saves, then tells the observer on the calling thread once the lock is
    // released (so the observer may call current and update again). change itself must not
    // call back into the store. A failed save is logged; the change stays in memory.
    void update(const std::function<void(Settings&)>& change);
    // The one observer; replaces any earlier one.
    void setOnChange(ChangeCallback callback);

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path saveTarget() const;
    void save(const Settings& settings);
    bool keepUnreadableAside(const std::filesystem::path& file, std::string& failure);

    const std::filesystem::path file_;
    const Clock clock_;

    mutable std::mutex lock_;
    Settings cached_;
    ChangeCallback onChange_;
    // The file on disk could not be decoded; it is moved aside before the first save replaces it.
    bool unreadableOnDisk_ = false;
};

}  // namespace quillory
