#include "core/policy_rules.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/policy_engine.h"

namespace quillory::PolicyRules {
namespace {

constexpr std::string_view kURLMark = "://";

struct URLParts {
    std::string_view scheme;
    std::string_view authority;
    std::string_view path;
    bool hasQueryOrFragment = false;
};

bool isASCIIUpper(char c) { return c >= 'A' && c <= 'Z'; }

bool equalIgnoringASCIICase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        auto lower = [](char c) { return isASCIIUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) == lower(y);
    });
}

bool isSchemeCharacter(char c) {
    return (c >= 'a' && c <= 'z') || isASCIIUpper(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Anything a browser or opener would read differently from the plain text: white space and
// controls, backslashes (taken as "/" by browsers), user parts ("good.com@evil.net").
bool isAmbiguousURL(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F || c == '\\';
    });
}

std::optional<URLParts> splitURL(std::string_view text) {
    const std::size_t mark = text.find(kURLMark);
    if (mark == std::string_view::npos || mark == 0 || isAmbiguousURL(text)) return std::nullopt;
    URLParts parts;
    parts.scheme = text.substr(0, mark);
    if (!std::all_of(parts.scheme.begin(), parts.scheme.end(), isSchemeCharacter)) return std::nullopt;
    std::string_view rest = text.substr(mark + kURLMark.size());
    const std::size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
    parts.authority = rest.substr(0, authorityEnd);
    if (parts.authority.empty() || parts.authority.find('@') != std::string_view::npos) return std::nullopt;
    rest.remove_prefix(authorityEnd);
    const std::size_t pathEnd = std::min(rest.find_first_of("?#"), rest.size());
    parts.path = rest.substr(0, pathEnd);
    parts.hasQueryOrFragment = pathEnd < rest.size();
    return parts;
}

// A path a browser would read as another one: dot segments, spelled out or percent-encoded.
bool hasDotSegment(std::string_view path) {
    std::string lower(path);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return isASCIIUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; });
    if (lower.find("%2e") != std::string::npos) return true;
    for (std::size_t start = 0; start <= lower.size();) {
        const std::size_t end = std::min(lower.find('/', start), lower.size());
        const std::string_view segment = std::string_view(lower).substr(start, end - start);
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

bool urlPathInside(std::string_view path, std::string_view rulePath) {
    if (rulePath.empty() || rulePath == "/") return true;
    if (hasDotSegment(path)) return false;
    if (!path.starts_with(rulePath)) return false;
    return path.size() == rulePath.size() || rulePath.back() == '/' || path[rulePath.size()] == '/';
}

}  // namespace

std::string expandHome(std::string_view path, std::string_view home) {
    if (path == "~") return std::string(home);
    if (path.starts_with("~/")) return std::string(home) + std::string(path.substr(1));
    return std::string(path);
}

bool isPathRule(std::string_view rule) { return rule.starts_with('/') || rule.starts_with('~'); }

bool liesInside(std::string_view path, std::string_view folder) {
    if (folder.empty() || !path.starts_with(folder)) return false;
    return path.size() == folder.size() || folder.back() == '/' || path[folder.size()] == '/';
}

std::string plainPath(std::string_view path) {
    // Most paths are plain already: nothing for the library to take apart.
    const bool plain = path.find("//") == std::string_view::npos && path.find("/.") == std::string_view::npos &&
                       !path.starts_with('.') && !path.empty();
    if (plain) return std::string(path);
    return std::filesystem::path(std::string(path)).lexically_normal().string();
}

std::string resolvedPath(std::string_view path) {
    if (!path.starts_with('/')) return std::string(path);
    std::error_code error;
    std::filesystem::path resolved = std::filesystem::weakly_canonical(std::string(path), error);
    return error ? plainPath(path) : resolved.string();
}

AllowEntry readAllowEntry(std::string_view entry) {
    for (std::string_view method : PolicyEngine::ruleMethods) {
        if (entry.size() > method.size() + kMethodSeparator.size() && entry.starts_with(method) &&
            entry.substr(method.size()).starts_with(kMethodSeparator)) {
            return {method, entry.substr(method.size() + kMethodSeparator.size())};
        }
    }
    return {{}, entry};
}

bool plainEntryServes(std::string_view rule, std::string_view method) {
    if (isURL(rule)) return method == "open";
    if (isPathRule(rule)) return method == "fs.get" || method == "fs.ls" || method == "fs.put" || method == "open";
    return method == "run" || method == "clip.set";
}

bool isURL(std::string_view text) { return splitURL(text).has_value(); }

bool urlRuleCovers(std::string_view rule, std::string_view target) {
    const std::optional<URLParts> allowed = splitURL(rule);
    const std::optional<URLParts> asked = splitURL(target);
    if (!allowed || !asked) return false;
    if (allowed->hasQueryOrFragment) return rule == target;
    return equalIgnoringASCIICase(allowed->scheme, asked->scheme) &&
           equalIgnoringASCIICase(allowed->authority, asked->authority) && urlPathInside(asked->path, allowed->path);
}

}  // namespace quillory::PolicyRules
