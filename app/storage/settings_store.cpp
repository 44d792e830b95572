#include "app/storage/settings_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <utility>

#include "app/storage/log.h"
#include "app/methods/shell.h"
#include "app/platform/host_facts.h"
#include "core/file_descriptor.h"
#include "core/json_value.h"
#include "core/paths.h"
#include "core/relay_messages.h"
#include "core/unicode.h"

namespace quillory {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSecureScheme = "wss://";
constexpr std::string_view kPlainScheme = "ws://";

constexpr mode_t kFileMode = 0600;
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::string_view kUnreadableInfix = ".unreadable-";
// Copies kept aside within one second get "-2", "-3", ...; past this many we give up.
constexpr int kMaxKeptCopiesPerStamp = 100;
constexpr int kIndentWidth = 2;

// ---- Relay address ----------------------------------------------------------------------

// The relay address as used: trimmed, or the built-in one when blank.
std::string effectiveRelayURL(std::string_view relayURL) {
    std::string text = Unicode::trimmedWhiteSpace(relayURL);
    if (text.empty())
        text = Settings::defaultRelayURL;
    return text;
}

void dropTrailingSlashes(std::string_view& text) {
    while (text.ends_with('/'))
        text.remove_suffix(1);
}

// ---- JSON writing -----------------------------------------------------------------------

void appendIndent(std::string& out, int depth) {
    out.append(static_cast<std::size_t>(depth * kIndentWidth), ' ');
}

// Canonical scalars and key order, laid out one member per line.
void appendPretty(std::string& out, const JSONValue& value, int depth) {
    if (const JSONValue::Array* array = value.arrayValue(); array != nullptr && !array->empty()) {
        out += "[\n";
        for (std::size_t i = 0; i < array->size(); ++i) {
            appendIndent(out, depth + 1);
            appendPretty(out, (*array)[i], depth + 1);
            out += i + 1 < array->size() ? ",\n" : "\n";
        }
        appendIndent(out, depth);
        out += ']';
        return;
    }
    if (const JSONValue::Object* object = value.objectValue();
        object != nullptr && !object->empty()) {
        out += "{\n";
        std::size_t left = object->size();
        for (const auto& [key, member] : *object) {
            appendIndent(out, depth + 1);
            CanonicalJSON::appendQuoted(out, key);
            out += ": ";
            appendPretty(out, member, depth + 1);
            out += --left > 0 ? ",\n" : "\n";
        }
        appendIndent(out, depth);
        out += '}';
        return;
    }
    CanonicalJSON::append(out, value);
}

JSONValue agentJSON(const AuthorizedAgent& agent) {
    JSONValue::Object object{
        {"id", agent.id},     {"name", agent.name},     {"edPub", agent.edPub},
        {"xPub", agent.xPub}, {"fromIP", agent.fromIP}, {"pairedAt", agent.pairedAt},
    };
    if (agent.lastCommand)
        object.emplace("lastCommand", *agent.lastCommand);
    if (agent.lastCommandAt)
        object.emplace("lastCommandAt", *agent.lastCommandAt);
    return object;
}

bool numbersAreFinite(const AuthorizedAgent& agent) {
    return std::isfinite(agent.pairedAt) &&
           (!agent.lastCommandAt || std::isfinite(*agent.lastCommandAt));
}

// ---- JSON reading -----------------------------------------------------------------------

template <class T>
std::optional<T> as(const JSONValue& value);
template <>
std::optional<std::string> as(const JSONValue& value) {
    return value.stringValue();
}
template <>
std::optional<bool> as(const JSONValue& value) {
    return value.boolValue();
}
template <>
std::optional<double> as(const JSONValue& value) {
    return value.doubleValue();
}

// The member under key, or none when it is absent or null: a hand-edited file may write null
// for "not set", and it takes the default just like a missing key.
const JSONValue* givenMember(const JSONValue& object, std::string_view key) {
    const JSONValue* member = object[key];
    return member == nullptr || member->isNull() ? nullptr : member;
}

// Reads object[key] into field. An absent or null key leaves the field as it is; false when the
// key holds another type.
template <class T>
bool read(const JSONValue& object, std::string_view key, T& field) {
    const JSONValue* member = givenMember(object, key);
    if (member == nullptr)
        return true;
    std::optional<T> value = as<T>(*member);
    if (!value)
        return false;
    field = std::move(*value);
    return true;
}

template <class T>
bool read(const JSONValue& object, std::string_view key, std::optional<T>& field) {
    T value{};
    if (givenMember(object, key) == nullptr)
        return true;
    if (!read(object, key, value))
        return false;
    field = std::move(value);
    return true;
}

constexpr std::array<std::string_view, 6> kRequiredAgentKeys = {"id",   "name",   "edPub",
                                                                "xPub", "fromIP", "pairedAt"};

std::optional<AuthorizedAgent> agentFromJSON(const JSONValue& value) {
    if (value.objectValue() == nullptr)
        return std::nullopt;
    // Required keys have no default to fall back on, so null does not stand in for them.
    for (std::string_view key : kRequiredAgentKeys) {
        if (givenMember(value, key) == nullptr)
            return std::nullopt;
    }
    AuthorizedAgent agent;
    const bool ok = read(value, "id", agent.id) && read(value, "name", agent.name) &&
                    read(value, "edPub", agent.edPub) && read(value, "xPub", agent.xPub) &&
                    read(value, "fromIP", agent.fromIP) &&
                    read(value, "pairedAt", agent.pairedAt) &&
                    read(value, "lastCommand", agent.lastCommand) &&
                    read(value, "lastCommandAt", agent.lastCommandAt);
    if (!ok)
        return std::nullopt;
    return agent;
}

bool readAgents(const JSONValue& object, std::vector<AuthorizedAgent>& agents) {
    const JSONValue* member = givenMember(object, "agents");
    if (member == nullptr)
        return true;
    const JSONValue::Array* list = member->arrayValue();
    if (list == nullptr)
        return false;
    std::vector<AuthorizedAgent> decoded;
    decoded.reserve(list->size());
    for (const JSONValue& element : *list) {
        std::optional<AuthorizedAgent> agent = agentFromJSON(element);
        if (!agent)
            return false;
        decoded.push_back(std::move(*agent));
    }
    agents = std::move(decoded);
    return true;
}

bool readPolicy(const JSONValue& object, PolicyState& policy) {
    const JSONValue* member = givenMember(object, "policy");
    if (member == nullptr)
        return true;
    std::optional<PolicyState> decoded = PolicyState::fromJSON(*member);
    if (!decoded)
        return false;
    policy = std::move(*decoded);
    return true;
}

// ---- Files ------------------------------------------------------------------------------

enum class ReadOutcome { read, missing, failed };

ReadOutcome readWholeFile(const fs::path& path, std::string& text) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid())
        return errno == ENOENT ? ReadOutcome::missing : ReadOutcome::failed;
    char chunk[8192];
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return ReadOutcome::failed;  // a directory lands here too (EISDIR)
        if (got == 0)
            return ReadOutcome::read;
        text.append(chunk, static_cast<std::size_t>(got));
    }
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// Writes a new private file and waits until its bytes are on disk, so that the rename that
// follows can never publish a file whose contents are still missing.
bool writeDurably(const fs::path& path, std::string_view bytes, std::string& failure) {
    ::unlink(path.c_str());  // a stale temporary from an interrupted save
    FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    const bool ok =
        file.valid() && writeAll(file.get(), bytes) && ::fsync(file.get()) == 0 && file.close();
    if (!ok)
        failure = "cannot write " + path.filename().string() + ": " + Shell::errorDescription(errno);
    return ok;
}

// Makes a completed rename durable; the rename itself has already taken effect.
void syncDirectory(const fs::path& directory) {
    FileDescriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid())
        ::fsync(folder.get());
}

enum class MoveOutcome { moved, targetExists, sourceMissing, failed };

MoveOutcome moveWithoutReplacing(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return MoveOutcome::moved;
    if (errno == EINVAL || errno == ENOSYS) {  // file system without RENAME_NOREPLACE
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return MoveOutcome::moved;
        }
    }
    if (errno == EEXIST)
        return MoveOutcome::targetExists;
    if (errno == ENOENT)
        return MoveOutcome::sourceMissing;
    return MoveOutcome::failed;
}

// "20261215T103000Z": sorts by time and is safe in a file name.
std::string compactUTCStamp(std::chrono::system_clock::time_point instant) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char buffer[32];
    const std::size_t length = std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &parts);
    return std::string(buffer, length);
}

fs::path withSuffix(const fs::path& path, std::string_view suffix) {
    fs::path result = path;
    result += suffix;
    return result;
}

// ---- Agent names ------------------------------------------------------------------------

// What tells apart agents asking for one name: " (2)", " (3)", …
constexpr std::string_view kCountOpen = " (";
constexpr std::string_view kCountClose = ")";
constexpr std::size_t kFirstCount = 2;

bool isCount(std::string_view digits) {
    return !digits.empty() && digits.front() != '0' &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name without the count it ends in; the name itself when it ends in none (or is nothing
// but a count).
std::string_view uncounted(std::string_view name) {
    if (!name.ends_with(kCountClose))
        return name;
    const std::size_t open = name.rfind(kCountOpen);
    if (open == std::string_view::npos || open == 0)
        return name;
    const std::size_t digitsStart = open + kCountOpen.size();
    const std::string_view digits =
        name.substr(digitsStart, name.size() - kCountClose.size() - digitsStart);
    return isCount(digits) ? name.substr(0, open) : name;
}

}  // namespace

std::string uniqueAgentName(const std::vector<AuthorizedAgent>& agents, std::string_view id,
                            std::string_view wanted) {
    if (wanted.empty())
        return {};
    const auto takenByAnother = [&agents, id](std::string_view name) {
        return std::any_of(agents.begin(), agents.end(), [id, name](const AuthorizedAgent& agent) {
            return agent.id != id && agent.name == name;
        });
    };
    const std::string_view base = uncounted(wanted);
    const auto self = std::find_if(agents.begin(), agents.end(),
                                   [id](const AuthorizedAgent& agent) { return agent.id == id; });
    if (self != agents.end() && uncounted(self->name) == base && !takenByAnother(self->name))
        return self->name;
    if (!takenByAnother(wanted))
        return std::string(wanted);
    for (std::size_t count = kFirstCount;; ++count) {
        std::string name = std::string(base) + std::string(kCountOpen) + std::to_string(count) +
                           std::string(kCountClose);
        if (!takenByAnother(name))
            return name;
    }
}

// ---- Settings ---------------------------------------------------------------------------

std::optional<QUrl> Settings::macEndpoint() const {
    const std::string text = effectiveRelayURL(relayURL);
    std::string_view base = text;
    dropTrailingSlashes(base);
    if (!base.starts_with(kPlainScheme) && !base.starts_with(kSecureScheme))
        return std::nullopt;
    std::string address(base);
    address += RelayMessages::macPath;
    QUrl url(QString::fromStdString(address), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

std::string Settings::relayEndpointForCode() const {
    const std::string text = effectiveRelayURL(relayURL);
    std::string_view rest = text;
    if (rest.starts_with(kSecureScheme))
        rest.remove_prefix(kSecureScheme.size());
    if (rest.starts_with(kPlainScheme))
        rest.remove_prefix(kPlainScheme.size());
    dropTrailingSlashes(rest);
    rest = rest.substr(0, rest.find('/'));
    std::string endpoint(rest);
    if (endpoint.find(':') == std::string::npos) {
        endpoint += ':';
        endpoint += defaultRelayPort;
    }
    return endpoint;
}

std::string Settings::suggestedMacName() {
    std::string name = Unicode::trimmedWhiteSpace(HostFacts::hostName());
    if (name.empty())
        name = fallbackMacName;
    return name;
}

std::optional<std::string> Settings::jsonText() const {
    JSONValue::Array agentList;
    agentList.reserve(agents.size());
    for (const AuthorizedAgent& agent : agents) {
        if (!numbersAreFinite(agent))
            return std::nullopt;
        agentList.push_back(agentJSON(agent));
    }
    const JSONValue object(JSONValue::Object{
        {"relayURL", relayURL},
        {"macName", macName},
        {"agents", std::move(agentList)},
        {"policy", policy.toJSON()},
        {"launchAtLogin", launchAtLogin},
        {"seenWelcome", seenWelcome},
        {"pinnedRelayKey", pinnedRelayKey},
        {"language", language},
    });
    std::string text;
    appendPretty(text, object, 0);
    text += '\n';
    return text;
}

std::optional<Settings> Settings::fromJSONText(std::string_view text) {
    const std::optional<JSONValue> root = JSONValue::parse(text);
    if (!root || root->objectValue() == nullptr)
        return std::nullopt;
    Settings settings;
    const bool ok = read(*root, "relayURL", settings.relayURL) &&
                    read(*root, "macName", settings.macName) &&
                    readAgents(*root, settings.agents) && readPolicy(*root, settings.policy) &&
                    read(*root, "launchAtLogin", settings.launchAtLogin) &&
                    read(*root, "seenWelcome", settings.seenWelcome) &&
                    read(*root, "pinnedRelayKey", settings.pinnedRelayKey) &&
                    read(*root, "language", settings.language);
    if (!ok)
        return std::nullopt;
    // An empty name would make pairing codes that agents cannot parse.
    if (Unicode::trimmedWhiteSpace(settings.macName).empty())
        settings.macName = suggestedMacName();
    return settings;
}

// ---- SettingsStore ----------------------------------------------------------------------

SettingsStore& SettingsStore::shared() {
    // Never destroyed: other process-wide objects may still read settings while exiting.
    static SettingsStore* const store = new SettingsStore(defaultFile());
    return *store;
}

fs::path SettingsStore::defaultFile() {
    return Paths::appConfigDirectory() / fileName;
}

SettingsStore::SettingsStore(fs::path file, Clock clock)
    : file_(std::move(file)), clock_(std::move(clock)) {
    // Nothing is written here: defaults reach the disk with the first update.
    std::string text;
    const ReadOutcome outcome = readWholeFile(file_, text);
    if (outcome == ReadOutcome::missing)
        return;
    std::optional<Settings> loaded =
        outcome == ReadOutcome::read ? Settings::fromJSONText(text) : std::optional<Settings>();
    if (loaded) {
        cached_ = std::move(*loaded);
    } else {
        unreadableOnDisk_ = true;
    }
}

Settings SettingsStore::current() const {
    std::lock_guard guard(lock_);
    return cached_;
}

void SettingsStore::update(const std::function<void(Settings&)>& change) {
    auto [result, observer] = [&] {
        std::lock_guard guard(lock_);
        change(cached_);
        save(cached_);
        return std::pair{cached_, onChange_};
    }();
    if (observer)
        observer(result);
}

void SettingsStore::setOnChange(ChangeCallback callback) {
    std::lock_guard guard(lock_);
    onChange_ = std::move(callback);
}

// Where the settings really live: a settings.json that is a symbolic link (a dotfile manager's)
// is written through to its target, so the link survives the save.
fs::path SettingsStore::saveTarget() const {
    std::error_code error;
    if (!fs::is_symlink(file_, error))
        return file_;
    const fs::path target = fs::weakly_canonical(file_, error);
    return error ? file_ : target;
}

void SettingsStore::save(const Settings& settings) {
    const fs::path target = saveTarget();
    const fs::path folder = target.parent_path();
    Paths::ensureDirectory(folder);  // a failure shows up as a failed write just below
    const std::optional<std::string> text = settings.jsonText();
    if (!text)
        return;

    const fs::path temporary = withSuffix(target, kTemporarySuffix);
    std::string failure;
    bool saved = writeDurably(temporary, *text, failure);
    if (saved) {
        ::chmod(temporary.c_str(), kFileMode);
        // Never replace a file we could not read: it may hold the user's only copy of something.
        saved = !unreadableOnDisk_ || keepUnreadableAside(target, failure);
    }
    if (saved && ::rename(temporary.c_str(), target.c_str()) != 0) {
        failure = "cannot replace " + target.filename().string() + ": " + Shell::errorDescription(errno);
        saved = false;
    }
    if (!saved) {
        ::unlink(temporary.c_str());
        Log::shared().write("settings save failed: " + failure);
        return;
    }
    ::chmod(target.c_str(), kFileMode);
    syncDirectory(folder);
}

bool SettingsStore::keepUnreadableAside(const fs::path& file, std::string& failure) {
    const std::string stamp = compactUTCStamp(clock_());
    for (int copy = 1; copy <= kMaxKeptCopiesPerStamp; ++copy) {
        std::string suffix = std::string(kUnreadableInfix) + stamp;
        if (copy > 1)
            suffix += "-" + std::to_string(copy);
        const fs::path keptAs = withSuffix(file, suffix);
        switch (moveWithoutReplacing(file, keptAs)) {
            case MoveOutcome::moved:
                syncDirectory(file.parent_path());
                Log::shared().write("settings: " + file.filename().string() +
                                    " could not be read; kept it as " + keptAs.filename().string());
                unreadableOnDisk_ = false;
                return true;
            case MoveOutcome::sourceMissing:  // removed by hand meanwhile: nothing left to keep
                unreadableOnDisk_ = false;
                return true;
            case MoveOutcome::targetExists:
                continue;
            case MoveOutcome::failed:
                failure =
                    "cannot keep unreadable " + file.filename().string() + ": " + Shell::errorDescription(errno);
                return false;
        }
    }
    failure = "cannot keep unreadable " + file.filename().string() + ": too many kept copies";
    return false;
}

}  // namespace quillory
