#include "core/shell_words.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/unicode.h"

namespace quillory::ShellWords {

namespace {

using std::size_t;
constexpr size_t npos = std::string_view::npos;

// ---- Tables ----

// Nesting deeper than this is skipped as text: far beyond any real command, and the stack of
// the reader stays small whatever the input.
constexpr int kMaxDepth = 32;
// One word never grows into more words than this through brace lists, and all the brace lists
// of one text (with those of the texts read again from it) add no more bytes than this: text
// read again through eval or -c would otherwise grow by the same factor at every level.
constexpr size_t kMaxBraceWords = 64;
constexpr size_t kBraceBytesBudget = size_t{64} << 10;

constexpr std::string_view kBlanks = " \t";
// Characters that end an unquoted word.
constexpr std::string_view kWordEnds = " \t\n;&|()<>";
// Second characters of two-character redirections: >> >& >| and <& <>.
constexpr std::string_view kAfterGreater = ">&|";
constexpr std::string_view kAfterLess = "&>";
// What a one-character parameter may be named: $1, $?, $# ...
constexpr std::string_view kOneCharacterParameters = "0123456789@*#?$!-";

// Words that open or close a compound command: they stand before a command without being one.
constexpr std::array<std::string_view, 14> kReservedWords = {
    "!",  "{",  "}",    "if",    "then",  "else", "elif",
    "fi", "do", "done", "while", "until", "esac", "coproc",
};
// Compound commands whose own words are names and patterns, not a program and its arguments.
constexpr std::array<std::string_view, 3> kHeaderWords = {"for", "case", "select"};
constexpr std::string_view kFunctionWord = "function";
constexpr std::string_view kEval = "eval";

// Escapes of $'...' that stand for one character: each letter of the first string stands for
// the character at the same place in the second.
constexpr std::string_view kAnsiEscapeLetters = "ntrabeEfv\\'\"?";
constexpr std::string_view kAnsiEscapeValues = "\n\t\r\a\b\x1b\x1b\f\v\\'\"?";
static_assert(kAnsiEscapeLetters.size() == kAnsiEscapeValues.size());

// A program that runs the command written after its own options.
struct Wrapper {
    std::string_view program;
    std::string_view shortWithValue;  // letters of short options that take a value
    std::string_view longWithValue;   // long options (space separated) that take a value
    std::string_view lookupOnly;      // letters of options that make it run nothing
    int operandsBefore = 0;           // words between the options and the command
    bool skipsAssignments = false;    // NAME=value words before the command
};

constexpr std::array<Wrapper, 23> kWrappers = {{
    {"env", "uCS", "unset chdir split-string", "", 0, true},
    {"command", "", "", "vV", 0, false},
    {"exec", "a", "", "", 0, false},
    {"builtin", "", "", "", 0, false},
    {"nohup", "", "", "", 0, false},
    {"nice", "n", "adjustment", "", 0, false},
    {"time", "fo", "format output", "", 0, false},
    {"timeout", "sk", "signal kill-after", "", 1, false},
    {"stdbuf", "ioe", "input output error", "", 0, false},
    {"setsid", "", "", "", 0, false},
    {"ionice", "cnp", "class classdata pid pgid uid", "", 0, false},
    {"xargs", "adEILnPs",
     "arg-file delimiter eof max-lines max-args max-procs max-chars process-slot-var", "", 0,
     false},
    {"sudo", "CDgpRrTtUu",
     "close-from chdir group prompt chroot role type command-timeout other-user user", "", 0, true},
    {"doas", "Cu", "", "", 0, false},
    {"busybox", "", "", "", 0, false},
    {"chroot", "", "userspec groups", "", 1, false},
    {"noglob", "", "", "", 0, false},
    {"nocorrect", "", "", "", 0, false},
    {"taskset", "", "cpu-list", "", 1, false},
    {"flock", "wEc", "timeout conflict-exit-code command", "", 1, false},
    {"chrt", "", "", "", 1, false},
    {"setpriv", "", "reuid regid groups inh-caps ambient-caps bounding-set securebits", "", 0, false},
    {"unshare", "", "", "", 0, false},
}};

// A program that runs a command text given as an argument.
struct Shell {
    std::string_view program;
    std::string_view shortWithValue;  // letters of short options that take a value
    bool textIsValue = false;         // -c takes the text as its value, rather than -c being a
                                      // flag and the text the first operand
    bool optionsAnywhere = false;     // options may follow operands
};

constexpr std::array<Shell, 13> kShells = {{
    {"sh", "oO", false, false},
    {"bash", "oO", false, false},
    {"rbash", "oO", false, false},
    {"dash", "o", false, false},
    {"ash", "o", false, false},
    {"zsh", "oO", false, false},
    {"ksh", "o", false, false},
    {"mksh", "o", false, false},
    {"yash", "o", false, false},
    {"posh", "o", false, false},
    {"fish", "CpP", true, true},
    {"su", "sgGw", true, true},
    {"runuser", "sgGwu", true, true},
}};
// The long form of -c for the shells whose -c takes a value.
constexpr std::string_view kLongCommandOption = "--command";

// Long options that mean a short flag, so that a rule's "-rf" also meets "--recursive --force".
constexpr std::array<std::pair<std::string_view, char>, 2> kLongFlagLetters = {{
    {"--recursive", 'r'},
    {"--force", 'f'},
}};

// Ways to write the home folder at the start of an operand (compared lower-cased).
constexpr std::array<std::string_view, 3> kHomeSpellings = {"~", "$home", "${home}"};

// Characters that let the rest of a command text do more than pass arguments.
constexpr std::string_view kControlCharacters = ";&|`$()<>\n\r\\";

// ---- Small helpers ----

template <size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view word) {
    return std::find(table.begin(), table.end(), word) != table.end();
}

bool isNameStart(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isNameChar(char c) {
    return isNameStart(c) || (c >= '0' && c <= '9');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Full lower-casing and form C, as the policy compares texts; ASCII never reaches ICU.
std::string lowercased(std::string_view text) {
    if (Unicode::isASCII(text)) return asciiLowercased(text);
    return Unicode::toNFC(Unicode::lowercased(text));
}

std::string_view basename(std::string_view path) {
    const size_t slash = path.rfind('/');
    return slash == npos ? path : path.substr(slash + 1);
}

// The name a command word runs: its file name; zsh reads "=sudo" as the path of sudo.
std::string_view programWord(std::string_view word) {
    const std::string_view name = basename(word);
    return name.size() > 1 && name.front() == '=' ? name.substr(1) : name;
}

// NAME=value or NAME+=value.
bool isAssignmentText(std::string_view word) {
    if (word.empty() || !isNameStart(word[0])) return false;
    size_t i = 1;
    while (i < word.size() && isNameChar(word[i])) ++i;
    if (i < word.size() && word[i] == '+') ++i;
    return i < word.size() && word[i] == '=';
}

void appendUTF8(std::string& out, uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// ---- Words being read ----

// A word as it is read: its text after quote removal, which bytes came unquoted from the text
// (only those form brace lists, assignments and descriptor numbers), whether it has begun (""
// is a word) and whether any quoting was used (a quoted heredoc marker keeps its body as is).
struct Word {
    std::string text;
    std::vector<bool> plain;
    bool started = false;
    bool quoted = false;

    void add(char c, bool isPlain) {
        text += c;
        plain.push_back(isPlain);
        started = true;
    }
    // Text that stands as written, such as $VAR or $(...).
    void addVerbatim(std::string_view s) {
        for (char c : s) add(c, false);
        started = true;
    }
    void beginQuote() {
        started = true;
        quoted = true;
    }
    bool isPlainPrefix(size_t n) const {
        return std::all_of(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n),
                           [](bool p) { return p; });
    }
};

bool isAssignment(const Word& word) {
    if (!isAssignmentText(word.text)) return false;
    return word.isPlainPrefix(word.text.find('=') + 1);
}

// 2 in 2>file, or {fd} in {fd}>file: only unquoted.
bool isDescriptorPrefix(const Word& word) {
    const std::string& t = word.text;
    if (t.empty() || !word.isPlainPrefix(t.size())) return false;
    if (std::all_of(t.begin(), t.end(), isDigit)) return true;
    return t.size() > 2 && t.front() == '{' && t.back() == '}' &&
           std::all_of(t.begin() + 1, t.end() - 1, isNameChar);
}

// ---- Brace lists ----

struct BraceList {
    size_t open = 0;
    size_t close = 0;
    std::vector<size_t> commas;
};

// The first unquoted {a,b} to close, with its own commas (not those of lists inside it).
std::optional<BraceList> firstBraceList(const Word& word) {
    std::vector<BraceList> open;
    for (size_t i = 0; i < word.text.size(); ++i) {
        if (!word.plain[i]) continue;
        const char c = word.text[i];
        if (c == '{') {
            open.push_back(BraceList{i, 0, {}});
        } else if (c == ',' && !open.empty()) {
            open.back().commas.push_back(i);
        } else if (c == '}' && !open.empty()) {
            BraceList list = std::move(open.back());
            open.pop_back();
            if (list.commas.empty()) continue;
            list.close = i;
            return list;
        }
    }
    return std::nullopt;
}

Word slice(const Word& word, size_t begin, size_t end) {
    Word out;
    out.text = word.text.substr(begin, end - begin);
    out.plain.assign(word.plain.begin() + static_cast<std::ptrdiff_t>(begin),
                     word.plain.begin() + static_cast<std::ptrdiff_t>(end));
    return out;
}

Word joined(const Word& a, const Word& b, const Word& c) {
    Word out;
    out.text = a.text + b.text + c.text;
    out.plain = a.plain;
    out.plain.insert(out.plain.end(), b.plain.begin(), b.plain.end());
    out.plain.insert(out.plain.end(), c.plain.begin(), c.plain.end());
    return out;
}

std::vector<Word> alternatives(const Word& word, const BraceList& list) {
    const Word prefix = slice(word, 0, list.open);
    const Word suffix = slice(word, list.close + 1, word.text.size());
    std::vector<Word> out;
    size_t begin = list.open + 1;
    for (size_t comma : list.commas) {
        out.push_back(joined(prefix, slice(word, begin, comma), suffix));
        begin = comma + 1;
    }
    out.push_back(joined(prefix, slice(word, begin, list.close), suffix));
    return out;
}

// How much text a word's alternatives hold between them.
size_t alternativesSize(const Word& word, const BraceList& list) {
    const size_t around = word.text.size() - (list.close - list.open + 1);
    const size_t inside = list.close - list.open - 1 - list.commas.size();
    return (list.commas.size() + 1) * around + inside;
}

// How many bytes its alternatives hold beyond the word itself.
size_t grownBy(const Word& word, const BraceList& list) {
    const size_t after = alternativesSize(word, list);
    return after > word.text.size() ? after - word.text.size() : 0;
}

// The words a word becomes through brace lists, in order, within kMaxBraceWords and the bytes
// left to add; a list that would pass them stays as written.
Words braceExpanded(const Word& word, size_t& bytesLeft) {
    if (word.text.find('{') == npos) return {word.text};
    std::vector<Word> words{word};
    for (size_t i = 0; i < words.size();) {
        const std::optional<BraceList> list = firstBraceList(words[i]);
        const size_t added = list ? grownBy(words[i], *list) : 0;
        if (!list || words.size() + list->commas.size() > kMaxBraceWords || added > bytesLeft) {
            ++i;
            continue;
        }
        std::vector<Word> parts = alternatives(words[i], *list);
        words.erase(words.begin() + static_cast<std::ptrdiff_t>(i));
        words.insert(words.begin() + static_cast<std::ptrdiff_t>(i), parts.begin(), parts.end());
        bytesLeft -= added;
    }
    Words out;
    out.reserve(words.size());
    for (Word& w : words) {
        out.push_back(std::move(w.text));
    }
    return out;
}

// ---- Commands being read ----

// The words of one simple command so far, each marked when it is an assignment.
struct Pending {
    Words words;
    std::vector<bool> assignments;

    void add(const Word& word, size_t& braceBytesLeft) {
        if (isAssignment(word)) {
            words.push_back(word.text);
            assignments.push_back(true);
            return;
        }
        for (std::string& w : braceExpanded(word, braceBytesLeft)) {
            words.push_back(std::move(w));
            assignments.push_back(false);
        }
    }
};

// The command's own words: without the assignments and reserved words before its program, and
// none at all for the header of for, case and select.
Words commandWords(const Pending& pending) {
    const Words& words = pending.words;
    size_t i = 0;
    while (i < words.size()) {
        if (pending.assignments[i] || contains(kReservedWords, words[i])) {
            ++i;
        } else if (words[i] == kFunctionWord) {
            i += 2;  // and its name
        } else if (contains(kHeaderWords, words[i])) {
            return {};
        } else {
            break;
        }
    }
    if (i >= words.size()) return {};
    return Words(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
}

// ---- Wrapped commands ----

const Wrapper* findWrapper(std::string_view program) {
    for (const Wrapper& w : kWrappers) {
        if (w.program == program) return &w;
    }
    return nullptr;
}

const Shell* findShell(std::string_view program) {
    for (const Shell& s : kShells) {
        if (s.program == program) return &s;
    }
    return nullptr;
}

bool listsWord(std::string_view list, std::string_view word) {
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(' ', start);
        if (end == npos) end = list.size();
        if (list.substr(start, end - start) == word) return true;
        start = end + 1;
    }
    return false;
}

// Where the command a wrapper runs begins, or npos when it runs none.
size_t wrappedCommand(const Words& words, size_t start, const Wrapper& wrapper) {
    size_t i = start + 1;
    while (i < words.size()) {
        const std::string_view w = words[i];
        if (w == "--") {
            ++i;
            break;
        }
        if (w.starts_with("--")) {
            const std::string_view name = w.substr(2);
            const bool takesNext = name.find('=') == npos && listsWord(wrapper.longWithValue, name);
            i += takesNext ? 2 : 1;
            continue;
        }
        if (w == "-") {
            ++i;
            continue;
        }
        if (w.size() > 1 && w[0] == '-') {
            for (size_t k = 1; k < w.size(); ++k) {
                if (wrapper.lookupOnly.find(w[k]) != npos) return npos;
                if (wrapper.shortWithValue.find(w[k]) == npos) continue;
                if (k + 1 == w.size()) ++i;  // the value is the next word
                break;
            }
            ++i;
            continue;
        }
        if (wrapper.skipsAssignments && isAssignmentText(w)) {
            ++i;
            continue;
        }
        break;
    }
    i += static_cast<size_t>(wrapper.operandsBefore);
    return i < words.size() ? i : npos;
}

// Where each command in the words begins: the first word, and the command each wrapper runs.
std::vector<size_t> commandStarts(const Words& words) {
    std::vector<size_t> starts;
    size_t i = 0;
    while (i < words.size()) {
        starts.push_back(i);
        const Wrapper* wrapper = findWrapper(asciiLowercased(programWord(words[i])));
        if (wrapper == nullptr) break;
        const size_t next = wrappedCommand(words, i, *wrapper);
        if (next == npos || next <= i) break;
        i = next;
    }
    return starts;
}

// The command text a shell program is given with -c.
std::optional<std::string_view> shellCommandText(const Words& words, size_t start,
                                                 const Shell& shell) {
    bool textIsNextOperand = false;
    for (size_t i = start + 1; i < words.size(); ++i) {
        const std::string_view w = words[i];
        if (w == "--") {
            if (textIsNextOperand && i + 1 < words.size()) return words[i + 1];
            return std::nullopt;
        }
        if (w.starts_with("--")) {
            if (!shell.textIsValue || !w.starts_with(kLongCommandOption)) continue;
            const std::string_view rest = w.substr(kLongCommandOption.size());
            if (rest.starts_with("=")) return rest.substr(1);
            if (rest.empty() && i + 1 < words.size()) return words[i + 1];
            continue;
        }
        if (w.size() > 1 && (w[0] == '-' || w[0] == '+')) {
            for (size_t k = 1; k < w.size(); ++k) {
                if (w[k] == 'c') {
                    if (!shell.textIsValue) {
                        textIsNextOperand = true;
                        continue;
                    }
                    if (k + 1 < w.size()) return w.substr(k + 1);
                    if (i + 1 < words.size()) return words[i + 1];
                    return std::nullopt;
                }
                if (shell.shortWithValue.find(w[k]) == npos) continue;
                if (k + 1 == w.size()) ++i;  // the value is the next word
                break;
            }
            continue;
        }
        if (textIsNextOperand) return w;
        if (!shell.optionsAnywhere) return std::nullopt;  // a script, whose arguments follow
    }
    return std::nullopt;
}

std::string joinedArguments(const Words& words, size_t start) {
    std::string out;
    for (size_t i = start + 1; i < words.size(); ++i) {
        if (i > start + 1) out += ' ';
        out += words[i];
    }
    return out;
}

// The texts a command has a shell read again: after -c of a shell, and the arguments of eval.
std::vector<std::string> embeddedTexts(const Words& words) {
    std::vector<std::string> texts;
    for (size_t start : commandStarts(words)) {
        const std::string program = asciiLowercased(programWord(words[start]));
        if (program == kEval) {
            texts.push_back(joinedArguments(words, start));
        } else if (const Shell* shell = findShell(program)) {
            if (auto text = shellCommandText(words, start, *shell)) texts.emplace_back(*text);
        }
    }
    return texts;
}

// ---- The reader ----

struct Heredoc {
    std::string marker;
    bool stripsTabs = false;
    bool expands = false;
};

// Reads one text (the whole command, or one taken out of backquotes, -c, eval or a heredoc)
// into simple commands appended to out. Every step consumes input, every nesting goes through
// a depth check, and past the cap nested text is skipped by counting, without recursion.
class Reader {
public:
    Reader(std::string_view text, int depth, std::vector<Words>& out, size_t& braceBytesLeft)
        : text_(text), depth_(depth), out_(out), braceBytesLeft_(braceBytesLeft) {}

    void readAll() { readList(false); }

    // The commands inside text as the body of a heredoc or a double-quoted string would expand.
    void readExpansionsOnly() {
        Word ignored;
        readDoubleQuoted(ignored, '\0');
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
    int depth_;
    std::vector<Words>& out_;
    size_t& braceBytesLeft_;  // shared with the readers of nested texts
    std::vector<Heredoc> heredocs_;

    bool atEnd() const { return pos_ >= text_.size(); }
    char peek(size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }
    bool canNest() const { return depth_ < kMaxDepth; }
    void advance(size_t n) { pos_ = std::min(pos_ + n, text_.size()); }

    // Runs a nested reader on another text, one level deeper.
    void readNestedText(std::string_view text, bool expansionsOnly) {
        if (!canNest()) return;
        Reader nested(text, depth_ + 1, out_, braceBytesLeft_);
        if (expansionsOnly) {
            nested.readExpansionsOnly();
        } else {
            nested.readAll();
        }
    }

    // ---- Lists and commands ----

    void readList(bool closesAtParen) {
        Pending pending;
        while (true) {
            skipBlanks();
            if (atEnd()) break;
            const char c = peek();
            if (c == '\n') {
                advance(1);
                finish(pending);
                readHeredocBodies();
            } else if (c == '#') {
                skipComment();
            } else if (c == ')') {
                advance(1);
                finish(pending);
                if (closesAtParen) return;
            } else if (c == '(') {
                advance(1);
                finish(pending);
                readNestedList();
            } else if ((c == '<' || c == '>') && peek(1) == '(') {
                Word word;  // <( ) and >( ) stand for a file name and read like $( )
                readCommandSubstitution(word);
                pending.add(word, braceBytesLeft_);
            } else if (c == '<' || c == '>' || (c == '&' && peek(1) == '>')) {
                readRedirection();
            } else if (c == ';' || c == '&' || c == '|') {
                advance(1);
                finish(pending);
            } else {
                const Word word = readWord();
                const bool redirects = peek() == '<' || peek() == '>';
                if (word.started && !(redirects && isDescriptorPrefix(word)))
                    pending.add(word, braceBytesLeft_);
            }
        }
        finish(pending);
    }

    void finish(Pending& pending) {
        const Words words = commandWords(pending);
        pending = Pending{};
        if (words.empty()) return;
        out_.push_back(words);
        for (const std::string& text : embeddedTexts(words)) readNestedText(text, false);
    }

    void skipBlanks() {
        while (!atEnd()) {
            if (kBlanks.find(peek()) != npos) {
                advance(1);
            } else if (peek() == '\\' && peek(1) == '\n') {
                advance(2);
            } else {
                return;
            }
        }
    }

    void skipComment() {
        const size_t end = text_.find('\n', pos_);
        pos_ = end == npos ? text_.size() : end;
    }

    void readNestedList() {
        if (!canNest()) {
            skipToClosingParen();
            return;
        }
        ++depth_;
        readList(true);
        --depth_;
    }

    // ---- Redirections and heredocs ----

    void readRedirection() {
        bool heredoc = false;
        bool stripsTabs = false;
        if (peek() == '&') {
            advance(peek(2) == '>' ? 3 : 2);  // &> &>>
        } else if (peek() == '<' && peek(1) == '<') {
            if (peek(2) == '<') {
                advance(3);  // a here-string: its word is read below like any target
            } else {
                heredoc = true;
                stripsTabs = peek(2) == '-';
                advance(stripsTabs ? 3 : 2);
            }
        } else {
            const std::string_view pairs = peek() == '>' ? kAfterGreater : kAfterLess;
            advance(pairs.find(peek(1)) != npos ? 2 : 1);
        }
        skipBlanks();
        if (atEnd() || kWordEnds.find(peek()) != npos) return;
        const Word target = readWord();
        if (heredoc) heredocs_.push_back(Heredoc{target.text, stripsTabs, !target.quoted});
    }

    // The bodies of the heredocs begun on the line just ended, each up to its marker line.
    void readHeredocBodies() {
        std::vector<Heredoc> heredocs;
        heredocs.swap(heredocs_);
        for (const Heredoc& heredoc : heredocs) {
            const size_t bodyStart = pos_;
            size_t bodyEnd = text_.size();
            while (!atEnd()) {
                const size_t lineStart = pos_;
                size_t lineEnd = text_.find('\n', pos_);
                if (lineEnd == npos) lineEnd = text_.size();
                std::string_view line = text_.substr(lineStart, lineEnd - lineStart);
                if (heredoc.stripsTabs) {
                    line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
                }
                pos_ = std::min(lineEnd + 1, text_.size());
                if (line == heredoc.marker) {
                    bodyEnd = lineStart;
                    break;
                }
            }
            if (heredoc.expands) readNestedText(text_.substr(bodyStart, bodyEnd - bodyStart), true);
        }
    }

    // ---- Words ----

    Word readWord() {
        Word word;
        while (!atEnd() && kWordEnds.find(peek()) == npos) {
            switch (peek()) {
                case '\\':
                    readEscape(word);
                    break;
                case '\'':
                    readSingleQuoted(word);
                    break;
                case '"':
                    advance(1);
                    word.beginQuote();
                    readDoubleQuoted(word, '"');
                    break;
                case '$':
                    readDollar(word, false);
                    break;
                case '`':
                    readBackquoted(word, false);
                    break;
                default:
                    word.add(peek(), true);
                    advance(1);
            }
        }
        return word;
    }

    void readEscape(Word& word) {
        if (pos_ + 1 >= text_.size()) {
            word.add('\\', false);
            advance(1);
            return;
        }
        const char next = peek(1);
        advance(2);
        if (next == '\n') return;  // a line continuation
        word.beginQuote();
        word.add(next, false);
    }

    void readSingleQuoted(Word& word) {
        word.beginQuote();
        advance(1);
        size_t end = text_.find('\'', pos_);
        if (end == npos) end = text_.size();
        for (size_t i = pos_; i < end; ++i) word.add(text_[i], false);
        pos_ = std::min(end + 1, text_.size());
    }

    // Up to the closing quote, or to the end when closer is '\0' (a heredoc body).
    void readDoubleQuoted(Word& word, char closer) {
        while (!atEnd()) {
            const char c = peek();
            if (closer != '\0' && c == closer) {
                advance(1);
                return;
            }
            if (c == '\\') {
                const char next = peek(1);
                if (next == '\n') {
                    advance(2);
                } else if (next == '$' || next == '`' || next == '"' || next == '\\') {
                    word.add(next, false);
                    advance(2);
                } else {
                    word.add('\\', false);
                    advance(1);
                }
            } else if (c == '$') {
                readDollar(word, true);
            } else if (c == '`') {
                readBackquoted(word, true);
            } else {
                word.add(c, false);
                advance(1);
            }
        }
    }

    void readDollar(Word& word, bool inDoubleQuotes) {
        const char next = peek(1);
        if (next == '(') {
            readCommandSubstitution(word);
        } else if (next == '{') {
            readBraced(word, inDoubleQuotes);
        } else if (next == '\'' && !inDoubleQuotes) {
            advance(2);
            readAnsiQuoted(word);
        } else if (next == '"' && !inDoubleQuotes) {
            advance(2);
            word.beginQuote();
            readDoubleQuoted(word, '"');
        } else if (isNameStart(next)) {
            size_t end = pos_ + 2;
            while (end < text_.size() && isNameChar(text_[end])) ++end;
            word.addVerbatim(text_.substr(pos_, end - pos_));
            pos_ = end;
        } else if (next != '\0' && kOneCharacterParameters.find(next) != npos) {
            word.addVerbatim(text_.substr(pos_, 2));
            advance(2);
        } else {
            word.add('$', !inDoubleQuotes);
            advance(1);
        }
    }

    // $( ... ), and $(( ... )) read the same way: its text stays in the word as written.
    void readCommandSubstitution(Word& word) {
        const size_t start = pos_;
        advance(2);
        readNestedList();
        word.addVerbatim(text_.substr(start, pos_ - start));
    }

    // ${ ... }: stays as written; substitutions and quotes inside it are read for their commands.
    void readBraced(Word& word, bool inDoubleQuotes) {
        const size_t start = pos_;
        advance(2);
        if (!canNest()) {
            skipToClosingBrace();
        } else {
            ++depth_;
            readBracedBody(inDoubleQuotes);
            --depth_;
        }
        word.addVerbatim(text_.substr(start, pos_ - start));
    }

    void readBracedBody(bool inDoubleQuotes) {
        Word ignored;
        int open = 1;
        while (!atEnd() && open > 0) {
            const char c = peek();
            if (c == '\\') {
                advance(2);
            } else if (c == '{' || c == '}') {
                open += c == '{' ? 1 : -1;
                advance(1);
            } else if (c == '\'' && !inDoubleQuotes) {
                readSingleQuoted(ignored);
            } else if (c == '"') {
                advance(1);
                readDoubleQuoted(ignored, '"');
            } else if (c == '$') {
                readDollar(ignored, true);
            } else if (c == '`') {
                readBackquoted(ignored, inDoubleQuotes);
            } else {
                advance(1);
            }
        }
    }

    // `...`: the text inside, with its escapes of \, ` and $ taken off, is read as commands.
    void readBackquoted(Word& word, bool inDoubleQuotes) {
        const size_t start = pos_;
        advance(1);
        std::string inner;
        while (!atEnd() && peek() != '`') {
            const char next = peek(1);
            const bool escapes =
                next == '\\' || next == '`' || next == '$' || (inDoubleQuotes && next == '"');
            if (peek() == '\\' && escapes) {
                inner += next;
                advance(2);
            } else {
                inner += peek();
                advance(1);
            }
        }
        advance(1);
        readNestedText(inner, false);
        word.addVerbatim(text_.substr(start, pos_ - start));
    }

    // $'...': the escapes of C become their characters.
    void readAnsiQuoted(Word& word) {
        word.beginQuote();
        while (!atEnd() && peek() != '\'') {
            if (peek() == '\\' && pos_ + 1 < text_.size()) {
                readAnsiEscape(word);
            } else {
                word.add(peek(), false);
                advance(1);
            }
        }
        advance(1);
    }

    void readAnsiEscape(Word& word) {
        const char kind = peek(1);
        advance(2);
        if (const size_t at = kAnsiEscapeLetters.find(kind); at != npos) {
            word.add(kAnsiEscapeValues[at], false);
            return;
        }
        std::string decoded;
        if (kind == 'x' || kind == 'u' || kind == 'U') {
            const size_t maxDigits = kind == 'x' ? 2 : kind == 'u' ? 4 : 8;
            const uint32_t value = readNumber(16, maxDigits);
            if (kind == 'x') {
                decoded += static_cast<char>(value);
            } else {
                appendUTF8(decoded, value);
            }
        } else if (kind >= '0' && kind <= '7') {
            pos_ -= 1;  // the letter was the first digit
            decoded += static_cast<char>(readNumber(8, 3));
        } else if (kind == 'c' && !atEnd()) {
            decoded += static_cast<char>(peek() & 0x1F);
            advance(1);
        } else {
            decoded = {'\\', kind};
        }
        for (char c : decoded) word.add(c, false);
    }

    uint32_t readNumber(int base, size_t maxDigits) {
        uint32_t value = 0;
        for (size_t n = 0; n < maxDigits && !atEnd(); ++n) {
            const int digit = hexValue(peek());
            if (digit < 0 || digit >= base) break;
            value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(digit);
            advance(1);
        }
        return value;
    }

    // ---- Skipping past the depth cap ----

    void skipQuoted(char quote) {
        advance(1);
        while (!atEnd() && peek() != quote) advance(quote != '\'' && peek() == '\\' ? 2 : 1);
        advance(1);
    }

    // Past the ')' that closes the text begun before pos_, counting the parentheses between.
    void skipToClosingParen() { skipToClosing('(', ')'); }
    void skipToClosingBrace() { skipToClosing('{', '}'); }

    void skipToClosing(char open, char close) {
        int level = 1;
        while (!atEnd()) {
            const char c = peek();
            if (c == '\\') {
                advance(2);
            } else if (c == '\'' || c == '"' || c == '`') {
                skipQuoted(c);
            } else {
                advance(1);
                if (c == open) ++level;
                if (c == close && --level == 0) return;
            }
        }
    }
};

// ---- Deny rules ----

std::string collapsedSlashes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    return out;
}

std::string withHome(std::string_view word, std::string_view home) {
    for (std::string_view spelling : kHomeSpellings) {
        if (word == spelling) return std::string(home);
        if (word.size() > spelling.size() && word.starts_with(spelling) &&
            word[spelling.size()] == '/') {
            return std::string(home) + std::string(word.substr(spelling.size()));
        }
    }
    return std::string(word);
}

// Single slashes, no trailing "/" or "/." and, when dropsStar, no trailing "/*" (which a shell
// would expand to the folder's contents).
std::string trimmedPath(std::string_view path, bool dropsStar) {
    std::string s = collapsedSlashes(path);
    while (s.size() > 1) {
        if (s.back() == '/') {
            s.pop_back();
        } else if (s.ends_with("/.") || (dropsStar && s.ends_with("/*"))) {
            s.pop_back();
        } else {
            break;
        }
    }
    return s;
}

// "a/b/../c" as "a/c": a ".." takes back the name before it (links are not followed: the text
// is what is compared), so "~/../me" is the home folder too.
std::string withoutDotDot(const std::string& path) {
    if (path.find("..") == std::string::npos || path.empty()) return path;
    const bool absolute = path.front() == '/';
    std::vector<std::string_view> names;
    std::string_view rest(path);
    while (!rest.empty()) {
        const size_t slash = rest.find('/');
        const std::string_view name = rest.substr(0, slash);
        rest = slash == npos ? std::string_view() : rest.substr(slash + 1);
        if (name.empty() || name == ".") continue;
        if (name == ".." && !names.empty() && names.back() != "..") {
            names.pop_back();
        } else if (!(name == ".." && absolute)) {
            names.push_back(name);
        }
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += '/';
        out += names[i];
    }
    return out.empty() ? std::string(".") : out;
}

// A lower-cased path in one form: home written one way, ".." taken back, then trimmed.
std::string normalisedPath(std::string_view word, std::string_view home, bool dropsStar) {
    return trimmedPath(withoutDotDot(withHome(word, home)), dropsStar);
}

// An operand in its one form; in NAME=value only the value is a path (of=/dev/sda).
std::string normalisedOperand(std::string_view word, std::string_view home, bool dropsStar) {
    const size_t equals = word.find('=');
    if (equals != npos && equals > 0 && word.substr(0, equals).find('/') == npos) {
        return std::string(word.substr(0, equals + 1)) +
               normalisedPath(word.substr(equals + 1), home, dropsStar);
    }
    return normalisedPath(word, home, dropsStar);
}

size_t characterLength(std::string_view text, size_t at) {
    size_t end = at + 1;
    if (static_cast<unsigned char>(text[at]) < 0xC0) return 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    return end - at;
}

// fnmatch without flags, for * and ? only: * matches any text (slashes too), ? one character.
bool wildcardMatches(std::string_view pattern, std::string_view text) {
    size_t p = 0;
    size_t t = 0;
    size_t starP = npos;
    size_t starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (p < pattern.size() && pattern[p] == '?') {
            ++p;
            t += characterLength(text, t);
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (starP != npos) {
            p = starP + 1;
            starT += characterLength(text, starT);
            t = starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// A command's arguments (or a rule's words after its program) sorted by kind, lower-cased.
struct Arguments {
    std::string flags;                     // letters of short options
    std::vector<std::string> longOptions;  // --name or --name=value
    std::vector<std::string> operands;     // everything else, as written
};

std::optional<char> longFlagLetter(std::string_view option) {
    for (const auto& [name, letter] : kLongFlagLetters) {
        if (option == name) return letter;
    }
    return std::nullopt;
}

Arguments arguments(const Words& words, size_t program) {
    Arguments out;
    bool onlyOperands = false;
    for (size_t i = program + 1; i < words.size(); ++i) {
        std::string w = lowercased(words[i]);
        if (!onlyOperands && w == "--") {
            onlyOperands = true;
        } else if (!onlyOperands && w.starts_with("--")) {
            if (const auto letter = longFlagLetter(w.substr(0, w.find('=')))) {
                out.flags += *letter;
            } else {
                out.longOptions.push_back(std::move(w));
            }
        } else if (!onlyOperands && w.size() > 1 && w[0] == '-') {
            out.flags += w.substr(1);
        } else {
            out.operands.push_back(std::move(w));
        }
    }
    return out;
}

struct Rule {
    std::string program;  // a pattern for the program's file name
    Arguments arguments;  // operands in their normal form
};

std::string normalisedHome(std::string_view home) {
    if (home.empty()) return std::string(kHomeSpellings[0]);
    return trimmedPath(lowercased(home), false);
}

std::optional<Rule> parsedRule(std::string_view text, std::string_view home) {
    const std::vector<Words> parsed = commands(text);
    if (parsed.empty() || parsed.front().empty()) return std::nullopt;
    const Words& words = parsed.front();
    Rule rule{lowercased(programWord(words[0])), arguments(words, 0)};
    for (std::string& operand : rule.arguments.operands) {
        operand = normalisedOperand(operand, home, false);
    }
    return rule;
}

bool hasLongOption(const std::vector<std::string>& options, std::string_view wanted) {
    const bool anyValue = wanted.find('=') == npos;
    return std::any_of(options.begin(), options.end(), [&](const std::string& option) {
        return option == wanted ||
               (anyValue && option.starts_with(wanted) && option[wanted.size()] == '=');
    });
}

bool hasOperand(const std::vector<std::string>& operands, std::string_view pattern,
                std::string_view home) {
    return std::any_of(operands.begin(), operands.end(), [&](const std::string& operand) {
        return wildcardMatches(pattern, normalisedOperand(operand, home, true)) ||
               wildcardMatches(pattern, normalisedOperand(operand, home, false));
    });
}

bool ruleMatchesAt(const Rule& rule, const Words& words, size_t program, std::string_view home) {
    if (!wildcardMatches(rule.program, lowercased(programWord(words[program])))) return false;
    const Arguments have = arguments(words, program);
    const Arguments& want = rule.arguments;
    const bool flags = std::all_of(want.flags.begin(), want.flags.end(),
                                   [&](char f) { return have.flags.find(f) != npos; });
    const bool options = std::all_of(
        want.longOptions.begin(), want.longOptions.end(),
        [&](const std::string& option) { return hasLongOption(have.longOptions, option); });
    const bool operands = std::all_of(
        want.operands.begin(), want.operands.end(),
        [&](const std::string& pattern) { return hasOperand(have.operands, pattern, home); });
    return flags && options && operands;
}

}  // namespace

std::vector<Words> commands(std::string_view text) {
    std::vector<Words> out;
    size_t braceBytesLeft = kBraceBytesBudget;
    Reader(text, 0, out, braceBytesLeft).readAll();
    return out;
}

std::optional<std::string> plainProgram(std::string_view rule) {
    const size_t begin = rule.find_first_not_of(kBlanks);
    if (begin == npos) return std::nullopt;
    const std::string_view first = rule.substr(begin, rule.find_first_of(kBlanks, begin) - begin);
    const bool plain = std::all_of(first.begin(), first.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '-' || c == '_' || c == '/' || c == '+';
    });
    if (!plain || first.empty()) return std::nullopt;
    return asciiLowercased(basename(first));
}

std::vector<std::string> programs(const std::vector<Words>& commandList) {
    std::vector<std::string> names;
    for (const Words& words : commandList) {
        for (size_t start : commandStarts(words)) names.push_back(lowercased(programWord(words[start])));
    }
    return names;
}

bool denyRuleMatches(std::string_view ruleText, const std::vector<Words>& commandList,
                     std::string_view home) {
    const std::string homeForm = normalisedHome(home);
    const std::optional<Rule> rule = parsedRule(ruleText, homeForm);
    if (!rule) return false;
    for (const Words& words : commandList) {
        for (size_t program : commandStarts(words)) {
            if (ruleMatchesAt(*rule, words, program, homeForm)) return true;
        }
    }
    return false;
}

bool allowRuleCovers(std::string_view ruleText, std::string_view commandText) {
    const std::string rule = Unicode::trimmedWhiteSpace(ruleText);
    const std::string command = Unicode::trimmedWhiteSpace(commandText);
    if (rule.empty()) return false;
    if (command == rule) return true;
    if (!command.starts_with(rule) || command.size() == rule.size()) return false;
    const char next = command[rule.size()];
    if (next != ' ' && next != '\t') return false;
    return command.find_first_of(kControlCharacters, rule.size()) == npos;
}

}  // namespace quillory::ShellWords
