#include "core/policy_engine.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <iterator>

#include "core/paths.h"
#include "core/policy_rules.h"
#include "core/shell_words.h"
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
constexpr std::string_view badParamsCode = "BAD_PARAMS";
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

bool isPathMethod(std::string_view method) { return contains(PolicyEngine::pathMethods, method); }

std::string lowercased(std::string_view text) {
    std::string out;
    assignLowercased(out, text);
    return out;
}

std::string withoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Ways a command writes the home folder at the start of a word.
constexpr std::array<std::string_view, 3> kHomeSpellings = {"~", "$HOME", "${HOME}"};

// A word of a command as the path it names, in one plain, lower-cased form: the home folder
// however it is spelled, a relative word taken from the folder the command runs in.
std::string pathOfWord(std::string_view word, std::string_view folder, std::string_view home) {
    std::string path(word);
    for (std::string_view spelling : kHomeSpellings) {
        if (word == spelling || (word.starts_with(spelling) && word.substr(spelling.size()).starts_with('/'))) {
            path = std::string(home) + std::string(word.substr(spelling.size()));
            break;
        }
    }
    if (!path.starts_with('/')) path = std::string(folder) + "/" + path;
    return withoutTrailingSlash(lowercased(PolicyRules::plainPath(path)));
}

// Every path the words of the commands may name: each word that is no option, and the value of
// "--name=value" and "name=value" words, in the folder the command runs in (home by default).
std::vector<std::string> pathsNamedBy(const std::vector<ShellWords::Words>& commands, std::string_view cwd,
                                      std::string_view home) {
    const std::string folder = cwd.empty() ? std::string(home) : pathOfWord(cwd, home, home);
    std::vector<std::string> paths{folder};
    for (const ShellWords::Words& words : commands) {
        for (const std::string& word : words) {
            if (word.empty()) continue;
            if (!word.starts_with('-')) paths.push_back(pathOfWord(word, folder, home));
            if (const std::size_t equals = word.rfind('='); equals != std::string::npos && equals + 1 < word.size()) {
                paths.push_back(pathOfWord(std::string_view(word).substr(equals + 1), folder, home));
            }
        }
    }
    return paths;
}

// What the deny rules are matched against, worked out once per decision.
class DenyTarget {
public:
    DenyTarget(const PolicyRequest& request, std::string_view home)
        : request_(request), home_(home), text_(request.subject) {
        if (request.method == "run") {
            commands_ = ShellWords::commands(request.subject);
            programs_ = ShellWords::programs(commands_);
            commandPaths_ = pathsNamedBy(commands_, request.cwd, home);
        }
        if (!request.path.empty()) {
            for (const std::string& path : {request.path, PolicyRules::plainPath(request.path), request.resolvedPath}) {
                if (!path.empty()) paths_.push_back(lowercased(path));
            }
        }
    }

    bool empty() const { return request_.subject.empty() && paths_.empty(); }

    // A path rule refuses the paths that lie in it and a text that names it; a rule of shell
    // words refuses a command that runs it; the user's own other rules match the text (and the
    // file's paths) as words. The built-in command rules concern commands alone.
    bool deniedBy(std::string_view rule, bool builtIn) {
        const std::string_view written = trimSpacesAndTabs(rule);
        if (written.empty()) return false;
        if (PolicyRules::isPathRule(written)) return pathRuleDenies(written);
        if (request_.method == "run") {
            if (runsRulesProgram(written) && ShellWords::denyRuleMatches(written, commands_, home_)) return true;
            return !builtIn && written.find(' ') == std::string_view::npos && text_.matches(written);
        }
        if (builtIn) return false;
        if (text_.matches(written)) return true;
        return std::any_of(paths_.begin(), paths_.end(),
                           [&](const std::string& path) { return Matcher(path).matches(written); });
    }

private:
    // Most rules name a program that no command runs: settled without reading the rule.
    bool runsRulesProgram(std::string_view rule) const {
        const std::optional<std::string> program = ShellWords::plainProgram(rule);
        return !program || std::find(programs_.begin(), programs_.end(), *program) != programs_.end();
    }

    bool pathRuleDenies(std::string_view rule) {
        const std::string expanded = PolicyRules::expandHome(rule, home_);
        const std::string folder = lowercased(expanded);
        if (!paths_.empty()) {
            // The folder as written, without dots, and where it really is (a home reached
            // through a link is the same home).
            const std::string folders[] = {folder, PolicyRules::plainPath(folder),
                                           lowercased(PolicyRules::resolvedPath(expanded))};
            for (const std::string& path : paths_) {
                for (const std::string& candidate : folders) {
                    if (PolicyRules::liesInside(path, withoutTrailingSlash(candidate))) return true;
                }
            }
        }
        // A file request is judged by its paths alone: "~/.ssh-old" is not "~/.ssh".
        if (isPathMethod(request_.method)) return false;
        const std::string plainFolder = withoutTrailingSlash(PolicyRules::plainPath(folder));
        for (const std::string& path : commandPaths_) {
            if (PolicyRules::liesInside(path, plainFolder)) return true;
        }
        return text_.matches(rule) || text_.matches(folder);
    }

    const PolicyRequest& request_;
    std::string_view home_;
    Matcher text_;
    std::vector<ShellWords::Words> commands_;
    std::vector<std::string> programs_;
    std::vector<std::string> commandPaths_;  // what a command's words name as paths, lower-cased
    std::vector<std::string> paths_;
};

// The refusal by the first built-in, then the first own deny rule that refuses the request.
std::optional<PolicyDecision> denyRuleFor(const PolicyRequest& request, const std::vector<std::string>& own,
                                          std::string_view home) {
    DenyTarget target(request, home);
    if (target.empty()) return std::nullopt;
    for (std::string_view rule : PolicyEngine::defaultDeny) {
        if (target.deniedBy(rule, true)) return PolicyDecision::deny(std::string(Denial::policyCode), std::string(rule));
    }
    for (const std::string& rule : own) {
        if (target.deniedBy(rule, false)) return PolicyDecision::deny(std::string(Denial::policyCode), rule);
    }
    return std::nullopt;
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

// Names that make a shell, the dynamic loader or a common tool run code of the sender's choosing
// before or instead of the command: start-up files and options of the shells (the command runs
// in a login shell), exported functions, the loader's libraries, where programs are looked up,
// the interpreters' start-up code and the helper programs that tools start.
constexpr std::array<std::string_view, 34> kRiskyNames = {
    "BASH_ENV", "ENV", "ZDOTDIR", "HOME", "SHELLOPTS", "BASHOPTS", "PS4", "PROMPT_COMMAND", "IFS",
    "CDPATH", "PATH", "GCONV_PATH", "GLIBC_TUNABLES", "PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP",
    "PERL5LIB", "PERL5OPT", "PERLLIB", "RUBYOPT", "RUBYLIB", "NODE_OPTIONS", "NODE_PATH",
    "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "EDITOR", "VISUAL", "PAGER", "SSH_ASKPASS", "SUDO_ASKPASS",
    "LESSOPEN", "LESSCLOSE", "XDG_CONFIG_DIRS", "XDG_DATA_DIRS",
};
// Whole families: exported bash functions, the loader, git's own settings and programs.
constexpr std::array<std::string_view, 3> kRiskyPrefixes = {"BASH_FUNC_", "LD_", "GIT_"};
// Any variable that points a tool at another configuration ("XDG_CONFIG_HOME", "NPM_CONFIG_…").
constexpr std::string_view kRiskyInfix = "CONFIG";

// The shell a command runs in unless it names this one.
constexpr std::string_view kOtherShell = "bash";

std::string grantScope(const PolicyRequest& request) { return request.method + '\n' + request.circumstances; }

// The folder a file method opens an allowed path from: the rule's folder, or for a rule that
// names the file (or folder) itself, the folder that holds it.
std::string openedFrom(const std::string& rule, const std::string& path) {
    const std::string folder = withoutTrailingSlash(PolicyRules::plainPath(rule));
    if (withoutTrailingSlash(PolicyRules::plainPath(path)) != folder) return rule;
    return std::filesystem::path(folder).parent_path().string();
}

// A path rule's folder covers the path as written (no "..", untrimmed) and the file it reaches.
bool pathRuleCovers(std::string_view rule, const PolicyRequest& request, std::string_view home) {
    const std::string folder = PolicyRules::expandHome(rule, home);
    if (!PolicyEngine::matchesPathPrefix(request.path, {folder})) return false;
    return request.resolvedPath.empty() ||
           PolicyRules::liesInside(request.resolvedPath, PolicyRules::resolvedPath(folder));
}

// The allowance by one allow-list rule for the request's method; none when it does not cover it.
std::optional<PolicyDecision> allowedBy(std::string_view rule, const PolicyRequest& request, std::string_view home) {
    const std::string_view method = request.method;
    if (method == "run") {
        if (request.circumstances.empty() && ShellWords::allowRuleCovers(rule, request.subject)) {
            return PolicyDecision::allow();
        }
        return std::nullopt;
    }
    if (isPathMethod(method)) {
        if (PolicyRules::isPathRule(rule) && pathRuleCovers(rule, request, home)) {
            return PolicyDecision::allow(openedFrom(PolicyRules::expandHome(rule, home), request.path));
        }
        return std::nullopt;
    }
    if (method == "open") {
        if (PolicyRules::isURL(request.subject)) {
            if (PolicyRules::urlRuleCovers(rule, request.subject)) return PolicyDecision::allow();
        } else if (!request.path.empty() && PolicyRules::isPathRule(rule) && pathRuleCovers(rule, request, home)) {
            return PolicyDecision::allow();
        }
        return std::nullopt;
    }
    if (PolicyEngine::matchesPrefix(request.subject, {std::string(rule)})) return PolicyDecision::allow();
    return std::nullopt;
}

// The allowance by the first allow-list entry that serves the method and covers the request.
std::optional<PolicyDecision> allowListFor(const PolicyRequest& request, const std::vector<std::string>& allow,
                                           std::string_view home) {
    if (request.subject.empty()) return std::nullopt;
    for (const std::string& text : allow) {
        const std::string entry = Unicode::trimmedWhiteSpace(text);
        const PolicyRules::AllowEntry read = PolicyRules::readAllowEntry(entry);
        if (read.rule.empty()) continue;
        const bool serves =
            read.method.empty() ? PolicyRules::plainEntryServes(read.rule, request.method) : read.method == request.method;
        if (!serves) continue;
        if (std::optional<PolicyDecision> allowed = allowedBy(read.rule, request, home)) return allowed;
    }
    return std::nullopt;
}

// A request that sets a risky variable runs only when the user is asked and sees it.
PolicyDecision unlessRisky(PolicyDecision decision, const PolicyRequest& request) {
    if (!decision.isAllow() || request.riskyNames.empty()) return decision;
    return PolicyDecision::deny(std::string(Denial::badParamsCode),
                                "run env " + request.riskyNames.front() +
                                    " can make the shell or the loader run other code; only a request the "
                                    "user is asked about may set it");
}

// The canonical text of a command's cwd, env and non-default shell; empty when it has none.
std::string circumstancesOf(const JSONValue& params) {
    JSONValue::Object members;
    if (const std::string* cwd = params["cwd"] ? params["cwd"]->stringPointer() : nullptr; cwd && !cwd->empty()) {
        members.emplace("cwd", JSONValue(*cwd));
    }
    if (const JSONValue::Object* env = params["env"] ? params["env"]->objectValue() : nullptr) {
        JSONValue::Object strings;
        for (const auto& [name, value] : *env) {
            if (value.stringPointer() != nullptr) strings.emplace(name, value);
        }
        if (!strings.empty()) members.emplace("env", JSONValue(std::move(strings)));
    }
    if (const std::string* shell = params["shell"] ? params["shell"]->stringPointer() : nullptr;
        shell && *shell == kOtherShell) {
        members.emplace("shell", JSONValue(*shell));
    }
    return members.empty() ? std::string() : CanonicalJSON::string(JSONValue(std::move(members)));
}

std::vector<std::string> riskyNamesOf(const JSONValue& params) {
    std::vector<std::string> names;
    const JSONValue::Object* env = params["env"] ? params["env"]->objectValue() : nullptr;
    if (env == nullptr) return names;
    for (const auto& [name, value] : *env) {
        if (value.stringPointer() != nullptr && PolicyEngine::isRiskyVariable(name)) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

// The file that "open" would open: an absolute or "~" path, or a file:// URL's path.
std::string openedPath(std::string_view target) {
    constexpr std::string_view kFileScheme = "file://";
    constexpr std::string_view kLocalHost = "localhost";
    if (target.starts_with(kFileScheme)) {
        std::string_view path = target.substr(kFileScheme.size());
        if (path.starts_with(kLocalHost)) path.remove_prefix(kLocalHost.size());
        return std::string(path);
    }
    if (PolicyRules::isPathRule(target)) return std::string(target);
    return {};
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

PolicyRequest PolicyEngine::describe(std::string_view method, const JSONValue& params, std::string_view home) {
    PolicyRequest request = describeSubject(method, subject(method, params), home);
    if (method == "run") {
        request.circumstances = circumstancesOf(params);
        request.riskyNames = riskyNamesOf(params);
        if (const JSONValue* cwd = params["cwd"]) request.cwd = cwd->stringValue().value_or("");
    }
    return request;
}

PolicyRequest PolicyEngine::describeSubject(std::string_view method, std::string_view subjectText,
                                            std::string_view home) {
    PolicyRequest request;
    request.method = std::string(method);
    request.subject = std::string(subjectText);
    if (isPathMethod(method)) {
        request.path = PolicyRules::expandHome(request.subject, home);
    } else if (method == "open") {
        request.path = PolicyRules::expandHome(openedPath(request.subject), home);
    }
    if (!request.path.empty()) request.resolvedPath = PolicyRules::resolvedPath(request.path);
    return request;
}

bool PolicyEngine::isRiskyVariable(std::string_view name) {
    if (contains(kRiskyNames, name)) return true;
    if (std::any_of(kRiskyPrefixes.begin(), kRiskyPrefixes.end(),
                    [name](std::string_view prefix) { return name.starts_with(prefix); })) {
        return true;
    }
    return name.find(kRiskyInfix) != std::string_view::npos;
}

std::string PolicyEngine::scopedRule(std::string_view method, std::string_view subjectText) {
    return std::string(method) + std::string(PolicyRules::kMethodSeparator) + Unicode::trimmedWhiteSpace(subjectText);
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
        // A grant was given under the mode it was given in; pausing or another mode ends it.
        if (next.mode != state_->mode || next.paused != state_->paused) grants_.clear();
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

void PolicyEngine::grantHour(const std::string& agentId, const PolicyRequest& request, Instant now) {
    std::lock_guard guard(lock_);
    grants_[agentId][grantScope(request)] = now + grantDuration;
}

void PolicyEngine::revokeGrant(const std::string& agentId) {
    std::lock_guard guard(lock_);
    grants_.erase(agentId);
}

void PolicyEngine::revokeAllGrants() {
    std::lock_guard guard(lock_);
    grants_.clear();
}

std::optional<Instant> PolicyEngine::grantExpiry(const std::string& agentId) const {
    std::lock_guard guard(lock_);
    auto found = grants_.find(agentId);
    if (found == grants_.end() || found->second.empty()) return std::nullopt;
    Instant latest = found->second.begin()->second;
    for (const auto& [scope, end] : found->second) latest = std::max(latest, end);
    return latest;
}

void PolicyEngine::alwaysAllow(const PolicyRequest& request) {
    if (Unicode::trimmedWhiteSpace(request.subject).empty() || !contains(ruleMethods, request.method)) return;
    const std::string rule = scopedRule(request.method, request.subject);
    update([&rule](PolicyState& state) {
        if (std::find(state.allow.begin(), state.allow.end(), rule) == state.allow.end()) state.allow.push_back(rule);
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

PolicyDecision PolicyEngine::decide(std::string_view agentId, std::string_view method, std::string_view subjectText,
                                    Instant now) const {
    const std::string home = Paths::homeDirectory().string();
    return decide(agentId, describeSubject(method, subjectText, home), now);
}

PolicyDecision PolicyEngine::decide(std::string_view agentId, const PolicyRequest& request, Instant now) const {
    SharedState state;
    std::optional<Instant> grantEnd;
    {
        std::lock_guard guard(lock_);
        state = state_;
        if (auto agent = grants_.find(agentId); agent != grants_.end()) {
            if (auto found = agent->second.find(grantScope(request)); found != agent->second.end()) {
                grantEnd = found->second;
            }
        }
    }

    if (state->paused) return PolicyDecision::deny(std::string(Denial::deniedCode), std::string(Denial::paused));

    const std::string home = Paths::homeDirectory().string();
    if (std::optional<PolicyDecision> refused = denyRuleFor(request, state->deny, home)) return *refused;

    if (contains(alwaysAllowedMethods, request.method)) return PolicyDecision::allow();

    switch (state->mode) {
    case ApprovalMode::Auto:
        return unlessRisky(PolicyDecision::allow(), request);
    case ApprovalMode::Deny:
        return PolicyDecision::deny(std::string(Denial::deniedCode), std::string(Denial::modeDeny));
    case ApprovalMode::Ask:
        break;
    }
    if (contains(readMethods, request.method) && !state->askForReads) return PolicyDecision::allow();
    if (!request.riskyNames.empty()) return PolicyDecision::ask();
    if (grantEnd && *grantEnd > now) return PolicyDecision::allow();
    if (std::optional<PolicyDecision> allowed = allowListFor(request, state->allow, home)) return *allowed;
    return PolicyDecision::ask();
}

std::optional<std::string> PolicyEngine::pathDenyRule(std::string_view realPath) const {
    const SharedState state = sharedState();
    PolicyRequest request;
    request.method = "fs.get";
    request.subject = std::string(realPath);
    request.path = request.subject;
    std::optional<PolicyDecision> refused = denyRuleFor(request, state->deny, Paths::homeDirectory().string());
    if (!refused) return std::nullopt;
    return refused->denial()->reason;
}

}  // namespace quillory
