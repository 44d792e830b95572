#pragma once
// How the texts of the policy's lists are read: path rules, allow-list entries that name their
// method, and URL rules. Pure functions; the engine decides with them.

#include <array>
#include <string>
#include <string_view>

namespace quillory::PolicyRules {

// The separator between a method and its rule in an allow-list entry: "run: git status".
inline constexpr std::string_view kMethodSeparator = ": ";

// "~" and "~/…" with home put in place of the tilde; any other text unchanged.
std::string expandHome(std::string_view path, std::string_view home);

// Whether a rule names a path: it starts with "/" or "~".
bool isPathRule(std::string_view rule);

// Whether path is folder or lies inside it, component by component: "/a/b" lies in "/a" and in
// "/a/", "/ab" does not. Byte-wise; neither text is resolved or trimmed.
bool liesInside(std::string_view path, std::string_view folder);

// The path without "." components and repeated slashes, each ".." taken back with the component
// before it: the text as written, not as the file system would resolve links.
std::string plainPath(std::string_view path);

// The path with links, "." and ".." resolved as far as it exists, the rest taken as written;
// the path itself when it is not absolute or cannot be resolved.
std::string resolvedPath(std::string_view path);

// One allow-list entry as read: the method it names ("" for a plain entry, written before rules
// named their method) and its rule text.
struct AllowEntry {
    std::string_view method;
    std::string_view rule;
};
AllowEntry readAllowEntry(std::string_view entry);

// Which methods a plain entry serves, judged by its shape, so that it keeps the meaning it was
// written with: a URL serves "open"; a path serves the file methods and "open"; any other text
// serves "run" and "clip.set".
bool plainEntryServes(std::string_view rule, std::string_view method);

// Whether text is a URL with an authority ("scheme://…").
bool isURL(std::string_view text);

// Whether a URL rule covers a target: the same scheme, host and port (ASCII case ignored, no
// user part in either), and the target's path equal to the rule's or going on after a "/". A
// rule with a query or a fragment covers only its exact text.
bool urlRuleCovers(std::string_view rule, std::string_view target);

}  // namespace quillory::PolicyRules
