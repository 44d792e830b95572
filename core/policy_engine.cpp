#include "core/policy_engine.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>

#include "core/unicode.h"

namespace quillory {
namespace {

struct ModeName {
    ApprovalMode mode;
    std::string_view text;
};

constexpr std::array<ModeName, 3> modeNames = {{
    {ApprovalMode::Ask, "ask"},
    {ApprovalMode::Auto, "auto"},
    {ApprovalMode::Deny, "deny"},
}};

// Which params member names the thing a method touches.
struct SubjectMember {
    std::string_view method;
    std::string_view member;
};

constexpr std::array<SubjectMember, 6> subjectMembers = {{
    {"run", "cmd"},
    {"fs.get", "path"},
    {"fs.put", "path"},
    {"fs.ls", "path"},
    {"open", "target"},
    {"clip.set", "text"},
}};

namespace Key {
constexpr std::string_view mode = "mode";
constexpr std::string_view allow = "allow";
constexpr std::string_view deny = "deny";
constexpr std::string_view askForReads = "askForReads";
constexpr std::string_view paused = "paused";
}  // namespace Key

namespace Denial {
constexpr std::string_view deniedCode = "DENIED";
constexpr std::string_view policyCode = "POLICY";
constexpr std::string_view paused = "paused";
constexpr std::string_view modeDeny = "mode=deny";
}  // namespace Denial

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view text) {
    return std::find(table.begin(), table.end(), text) != table.end();
}

// Canonically equivalent spellings (a precomposed letter, or a base letter and a combining mark)
// are one text in normalization form C; otherwise a rule written one way misses the other.
std::string composed(std::string text) { return Unicode::isASCII(text) ? text : Unicode::toNFC(text); }

// Full lower-casing, then form C, into a reused buffer; ASCII, the common case, never reaches ICU.
void assignLowercased(std::string& out, std::string_view text) {
    if (!Unicode::isASCII(text)) {
        out = Unicode::toNFC(Unicode::lowercased(text));
        return;
    }
    out.assign(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

// Spaces and tabs are single bytes in UTF-8, so trimming bytes never splits a code point.
std::string_view trimSpacesAndTabs(std::string_view text) {
    auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool isWordCharacter(char32_t c) {
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    return Unicode::isLetterOrNumber(c);
}

const uint8_t* bytes(std::string_view text) { return reinterpret_cast<const uint8_t*>(text.data()); }

// The code point ending just before byte offset `end`; text is valid UTF-8 and end > 0.
char32_t codePointBefore(std::string_view text, std::size_t end) {
    int32_t i = static_cast<int32_t>(end);
    UChar32 c;
    U8_PREV(bytes(text), 0, i, c);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// The code point starting at byte offset `start`; start < text.size().
char32_t codePointAt(std::string_view text, std::size_t start) {
    int32_t i = static_cast<int32_t>(start);
    UChar32 c;
    U8_NEXT(bytes(text), i, static_cast<int32_t>(text.size()), c);
    return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

bool isWholeWordAt(std::string_view haystack, std::size_t position, std::size_t length) {
    if (position > 0 && isWordCharacter(codePointBefore(haystack, position))) return false;
    std::size_t end = position + length;
    return end >= haystack.size() || !isWordCharacter(codePointAt(haystack, end));
}

// Both texts are lower-cased UTF-8, and a needle always starts and ends on code point
// boundaries, so byte search finds exactly the code-point occurrences.
bool needleMatches(std::string_view haystack, std::string_view needle) {
    if (needle.find(' ') != std::string_view::npos) return haystack.find(needle) != std::string_view::npos;
    for (std::size_t at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) {
        if (isWholeWordAt(haystack, at, needle.size())) return true;
    }
    return false;
}

// Matches patterns one at a time against a subject lower-cased once.
class Matcher {
public:
    explicit Matcher(std::string_view subject) { assignLowercased(haystack_, subject); }

    bool matches(std::string_view pattern) {
        assignLowercased(scratch_, pattern);
        std::string_view needle = trimSpacesAndTabs(scratch_);
        return !needle.empty() && needleMatches(haystack_, needle);
    }

private:
    std::string haystack_;
    std::string scratch_;
};

template <typename Patterns>
auto firstMatching(Matcher& matcher, const Patterns& patterns) -> decltype(&*std::begin(patterns)) {
    for (const auto& pattern : patterns) {
        if (matcher.matches(pattern)) return &pattern;
    }
    return nullptr;
}

std::optional<std::vector<std::string>> stringList(const JSONValue& value) {
    const JSONValue::Array* array = value.arrayValue();
    if (array == nullptr) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(array->size());
    for (const JSONValue& item : *array) {
        std::optional<std::string> text = item.stringValue();
        if (!text) return std::nullopt;
        out.push_back(std::move(*text));
    }
    return out;
}

// Decodes `key` into `field` when present; false when present with the wrong type. A null
// member (as a hand-edited file may hold) leaves the default, like an absent one.
template <typename Field, typename Decode>
bool decodeMember(const JSONValue& object, std::string_view key, Field& field, Decode decode) {
    const JSONValue* member = object[key];
    if (member == nullptr || member->isNull()) return true;
    std::optional<Field> decoded = decode(*member);
    if (!decoded) return false;
    field = std::move(*decoded);
    return true;
}

std::optional<ApprovalMode> modeOf(const JSONValue& value) {
    const std::string* text = value.stringPointer();
    return text == nullptr ? std::nullopt : approvalModeFromText(*text);
}

std::optional<bool> boolOf(const JSONValue& value) { return value.boolValue(); }

// The refusal by the first built-in, then the first own deny rule that matches the subject.
std::optional<PolicyDecision> denyRuleFor(std::string_view subject, const std::vector<std::string>& own) {
    if (subject.empty()) return std::nullopt;
    Matcher matcher(subject);
    if (const std::string_view* builtIn = firstMatching(matcher, PolicyEngine::defaultDeny)) {
        return PolicyDecision::deny(std::string(Denial::policyCode), std::string(*builtIn));
    }
    if (const std::string* rule = firstMatching(matcher, own)) {
        return PolicyDecision::deny(std::string(Denial::policyCode), *rule);
    }
    return std::nullopt;
}

// The path without "." components and repeated slashes, each ".." taken back with the component
// before it: the text as written, not as the file system would resolve links.
std::string plainPath(std::string_view path) {
    return std::filesystem::path(std::string(path)).lexically_normal().string();
}

// Whether one of the path's components is "..".
bool climbsUp(std::string_view path) {
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

std::string_view approvalModeText(ApprovalMode mode) {
    for (const ModeName& name : modeNames) {
        if (name.mode == mode) return name.text;
    }
    return modeNames.front().text;
}

std::optional<ApprovalMode> approvalModeFromText(std::string_view text) {
    for (const ModeName& name : modeNames) {
        if (name.text == text) return name.mode;
    }
    return std::nullopt;
}

JSONValue PolicyState::toJSON() const {
    return JSONValue::Object{
        {std::string(Key::mode), JSONValue(approvalModeText(mode))},
        {std::string(Key::allow), JSONValue::strings(allow)},
        {std::string(Key::deny), JSONValue::strings(deny)},
        {std::string(Key::askForReads), JSONValue(askForReads)},
        {std::string(Key::paused), JSONValue(paused)},
    };
}

std::optional<PolicyState> PolicyState::fromJSON(const JSONValue& value) {
    if (value.objectValue() == nullptr) return std::nullopt;
    PolicyState state;
    bool ok = decodeMember(value, Key::mode, state.mode, modeOf) &&
              decodeMember(value, Key::allow, state.allow, stringList) &&
              decodeMember(value, Key::deny, state.deny, stringList) &&
              decodeMember(value, Key::askForReads, state.askForReads, boolOf) &&
              decodeMember(value, Key::paused, state.paused, boolOf);
    if (!ok) return std::nullopt;
    return state;
}

PolicyEngine::PolicyEngine(PolicyState state) : state_(std::make_shared<const PolicyState>(std::move(state))) {}

std::string PolicyEngine::subject(std::string_view method, const JSONValue& params) {
    for (const SubjectMember& entry : subjectMembers) {
        if (entry.method != method) continue;
        const JSONValue* member = params[entry.member];
        const std::string* text = member == nullptr ? nullptr : member->stringPointer();
        return text == nullptr ? std::string() : *text;
    }
    return {};
}

std::optional<std::string> PolicyEngine::firstMatch(std::string_view subject,
                                                    const std::vector<std::string>& patterns) {
    if (subject.empty()) return std::nullopt;
    Matcher matcher(subject);
    const std::string* match = firstMatching(matcher, patterns);
    if (match == nullptr) return std::nullopt;
    return *match;
}

bool PolicyEngine::matchesPrefix(std::string_view subject, const std::vector<std::string>& prefixes) {
    if (subject.empty()) return false;
    const std::string trimmedSubject = composed(Unicode::trimmedWhiteSpace(subject));
    for (const std::string& prefix : prefixes) {
        const std::string trimmedPrefix = composed(Unicode::trimmedWhiteSpace(prefix));
        if (!trimmedPrefix.empty() && trimmedSubject.starts_with(trimmedPrefix)) return true;
    }
    return false;
}

// The path is compared byte for byte, as the file methods open it: a path with white space at
// either end, or spelled with other Unicode code points than the rule, names another file and
// is put to the user. (A NUL, which would cut the path short, never gets here: the executor
// refuses such a path before it asks the policy.)
bool PolicyEngine::matchesPathPrefix(std::string_view path, const std::vector<std::string>& prefixes) {
    if (path.empty() || Unicode::trimmedWhiteSpace(path) != path || climbsUp(path)) return false;
    for (const std::string& prefix : prefixes) {
        const std::string rule = Unicode::trimmedWhiteSpace(prefix);
        if (!rule.empty() && path.starts_with(rule) &&
            (path.size() == rule.size() || rule.back() == '/' || path[rule.size()] == '/')) {
            return true;
        }
    }
    return false;
}

void PolicyEngine::setOnChange(ChangeCallback callback) {
    std::lock_guard guard(lock_);
    onChange_ = std::move(callback);
}

PolicyEngine::SharedState PolicyEngine::sharedState() const {
    std::lock_guard guard(lock_);
    return state_;
}

PolicyState PolicyEngine::snapshot() const { return *sharedState(); }

void PolicyEngine::update(const std::function<void(PolicyState&)>& change) {
    SharedState stored;
    ChangeCallback callback;
    {
        std::lock_guard guard(lock_);
        PolicyState next = *state_;
        change(next);
        state_ = std::make_shared<const PolicyState>(std::move(next));
        stored = state_;
        callback = onChange_;
    }
    if (callback) callback(*stored);
}

ApprovalMode PolicyEngine::mode() const { return sharedState()->mode; }

void PolicyEngine::setMode(ApprovalMode mode) {
    update([mode](PolicyState& state) { state.mode = mode; });
}

bool PolicyEngine::paused() const { return sharedState()->paused; }

void PolicyEngine::setPaused(bool paused) {
    update([paused](PolicyState& state) { state.paused = paused; });
}

void PolicyEngine::grantHour(const std::string& agentId, Instant now) {
    std::lock_guard guard(lock_);
    grants_[agentId] = now + grantDuration;
}

void PolicyEngine::revokeGrant(const std::string& agentId) {
    std::lock_guard guard(lock_);
    grants_.erase(agentId);
}

std::optional<Instant> PolicyEngine::grantExpiry(const std::string& agentId) const {
    std::lock_guard guard(lock_);
    auto found = grants_.find(agentId);
    if (found == grants_.end()) return std::nullopt;
    return found->second;
}

void PolicyEngine::alwaysAllow(std::string_view prefix) {
    std::string trimmed = Unicode::trimmedWhiteSpace(prefix);
    if (trimmed.empty()) return;
    update([&trimmed](PolicyState& state) {
        if (std::find(state.allow.begin(), state.allow.end(), trimmed) == state.allow.end()) {
            state.allow.push_back(trimmed);
        }
    });
}

JSONValue PolicyEngine::publicSnapshot() const {
    SharedState state = sharedState();
    JSONValue::Array deny;
    deny.reserve(defaultDeny.size() + state->deny.size());
    for (std::string_view rule : defaultDeny) deny.emplace_back(rule);
    for (const std::string& rule : state->deny) deny.emplace_back(rule);
    std::string_view mode = state->paused ? approvalModeText(ApprovalMode::Deny) : approvalModeText(state->mode);
    return JSONValue::Object{
        {std::string(Key::mode), JSONValue(mode)},
        {std::string(Key::allow), JSONValue::strings(state->allow)},
        {std::string(Key::deny), JSONValue(std::move(deny))},
    };
}

PolicyDecision PolicyEngine::decide(std::string_view agentId, std::string_view method, std::string_view subject,
                                    Instant now) const {
    SharedState state;
    std::optional<Instant> grantEnd;
    {
        std::lock_guard guard(lock_);
        state = state_;
        if (auto found = grants_.find(agentId); found != grants_.end()) grantEnd = found->second;
    }

    if (state->paused) return PolicyDecision::deny(std::string(Denial::deniedCode), std::string(Denial::paused));

    const bool isPath = contains(pathMethods, method);
    if (std::optional<PolicyDecision> refused = denyRuleFor(subject, state->deny)) return *refused;
    // "/etc/./shadow" and "/etc//shadow" name the file that a rule "/etc/shadow" keeps out.
    if (isPath && !subject.empty()) {
        if (const std::string plain = plainPath(subject); plain != subject) {
            if (std::optional<PolicyDecision> refused = denyRuleFor(plain, state->deny)) return *refused;
        }
    }

    if (contains(alwaysAllowedMethods, method)) return PolicyDecision::allow();

    switch (state->mode) {
    case ApprovalMode::Auto:
        return PolicyDecision::allow();
    case ApprovalMode::Deny:
        return PolicyDecision::deny(std::string(Denial::deniedCode), std::string(Denial::modeDeny));
    case ApprovalMode::Ask:
        break;
    }
    if (contains(readMethods, method) && !state->askForReads) return PolicyDecision::allow();
    if (grantEnd && *grantEnd > now) return PolicyDecision::allow();
    if (isPath ? matchesPathPrefix(subject, state->allow) : matchesPrefix(subject, state->allow)) {
        return PolicyDecision::allow();
    }
    return PolicyDecision::ask();
}

}  // namespace quillory
