// Feeds arbitrary texts to the command reader and the rule matchers, as an agent may send any
// command text. Nothing may fail or hang; a text always meets a deny rule written as itself, and
// an allow rule written as the text covers it unless it is blank.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/shell_words.h"
#include "core/unicode.h"

using namespace quillory;

namespace {

constexpr std::string_view kHome = "/home/u";
constexpr std::string_view kRules[] = {"rm -rf /", "rm -rf ~", "sudo", "dd of=/dev/*", "mkfs*"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto found = ShellWords::commands(text);
    for (std::string_view rule : kRules) (void)ShellWords::denyRuleMatches(rule, found, kHome);
    if (!found.empty() && !ShellWords::denyRuleMatches(text, found, kHome)) std::abort();
    const bool blank = Unicode::trimmedWhiteSpace(text).empty();
    if (ShellWords::allowRuleCovers(text, text) == blank) std::abort();
    return 0;
}
