#pragma once
// The system keychain as a secret store, reached through QtKeychain: on Linux the Secret Service
// (gnome-keyring), or KWallet on KDE desktops. Every key is an account under one service name.

#include <chrono>
#include <optional>
#include <string>

#include "core/secret_store.h"

namespace quillory {

// The application's identifier; also the keychain service name the application stores under.
inline constexpr const char* kApplicationId = "org.quillory.Quillory";

// Each call runs one QtKeychain job to completion in a local event loop, so the store looks
// synchronous to its callers.
//
// Threading: needs a QCoreApplication, and every call must come from one thread, the
// application's main thread in practice. QtKeychain runs its jobs one at a time through a
// process-wide executor that lives in the thread of the first job, and the Secret Service
// answers arrive through that thread's event loop (libsecret's through GLib, which Qt's event
// loop drives with its default GLib dispatcher; with QT_NO_GLIB set every call times out). The
// local loop dispatches other pending events of the thread while it waits.
//
// A service that does not answer within `timeout` counts as a failure (reads give nothing,
// writes false). A request the service already has cannot be taken back and may still take
// effect; requests queued behind it are dropped, so they never act after being reported failed.
class KeychainStore final : public SecretStore {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{10'000};

    explicit KeychainStore(std::string service = kApplicationId,
                           std::chrono::milliseconds timeout = kDefaultTimeout);

    const std::string& service() const { return service_; }

    std::optional<Bytes> data(const std::string& key) override;
    // Replaces whatever the keychain holds under key, so exactly one item holds the value.
    bool set(const Bytes& value, const std::string& key) override;
    void remove(const std::string& key) override;

private:
    // Deletes every item under key; true when the service answered, whatever it answered.
    bool clear(const std::string& key);

    std::string service_;
    std::chrono::milliseconds timeout_;
};

}  // namespace quillory
