#pragma once
// The one in-memory JSON value of the system, and its canonical text.
//
// Numbers are always doubles (no integer case). Object keys that are canonically
// equivalent Unicode text are one key: the map orders keys by their NFC form, and the
// first spelling inserted is the one kept and written.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillory {

// Orders object keys by the Unicode code points of their NFC form.
// ASCII and other already-NFC keys compare by their UTF-8 bytes without touching ICU.
struct NFCKeyLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

class JSONValue {
public:
    using Array = std::vector<JSONValue>;
    using Object = std::map<std::string, JSONValue, NFCKeyLess>;

    // The six cases, in this order.
    enum class Kind { Bool, Number, String, Array, Object, Null };

    JSONValue() = default;  // null
    JSONValue(std::nullptr_t) {}
    JSONValue(bool b) : value_(b) {}
    JSONValue(double d) : value_(d) {}
    JSONValue(std::string s) : value_(std::move(s)) {}
    JSONValue(std::string_view s) : value_(std::string(s)) {}
    JSONValue(const char* s) : value_(std::string(s)) {}
    JSONValue(Array a) : value_(std::move(a)) {}
    JSONValue(Object o) : value_(std::move(o)) {}
    // Integers of every width go through integer(); a bare int would otherwise pick bool.
    JSONValue(int) = delete;
    JSONValue(std::int64_t) = delete;

    // A number holding n converted to double.
    static JSONValue integer(std::int64_t n) { return JSONValue(static_cast<double>(n)); }
    // An array of strings, one per text, in order.
    static JSONValue strings(const std::vector<std::string>& list);

    Kind kind() const;
    bool isNull() const { return kind() == Kind::Null; }

    // Typed views: no value when the case does not match; none converts between cases.
    std::optional<std::string> stringValue() const;
    std::optional<double> doubleValue() const;
    // Finite numbers within -9e18 ... 9e18, truncated toward zero.
    std::optional<std::int64_t> intValue() const;
    std::optional<bool> boolValue() const;
    const Array* arrayValue() const { return std::get_if<Array>(&value_); }
    const Object* objectValue() const { return std::get_if<Object>(&value_); }
    Array* arrayValue() { return std::get_if<Array>(&value_); }
    Object* objectValue() { return std::get_if<Object>(&value_); }
    // Borrowed view of a string's text, valid while this value lives unchanged.
    const std::string* stringPointer() const { return std::get_if<std::string>(&value_); }

    // The member under key for an object; nullptr when absent or not an object.
    const JSONValue* operator[](std::string_view key) const;

    // Structural equality; numbers compare as doubles (0 == -0, NaN equals nothing).
    friend bool operator==(const JSONValue& a, const JSONValue& b);

    // Reads one JSON text (a scalar at top level is accepted). No value when rejected.
    // Integers beyond 64 bits and numbers beyond the double range are rejected as unreadable.
    static std::optional<JSONValue> parse(std::string_view utf8);
    // How many bytes past a text's end the reader may look at.
    static constexpr std::size_t kParsePadding = 64;
    // parse, for a text followed in the caller's buffer by at least kParsePadding bytes of white
    // space (as in the padded copy parse makes): it is read in place, without that copy.
    static std::optional<JSONValue> parsePadded(std::string_view utf8);

private:
    // Alternative order differs from Kind: monostate first so the default is null.
    std::variant<std::monostate, bool, double, std::string, Array, Object> value_;
};

// Typed decoding of a value that is a field of a record: succeeds for any of the six kinds,
// fails with this text otherwise (the JSON reader never produces anything else).
inline constexpr std::string_view kNotAJSONValue = "not a JSON value";

namespace CanonicalJSON {
// The canonical text: sorted keys, no white space, fixed number and escape rules.
std::string string(const JSONValue& value);
// The same text as bytes (UTF-8).
inline std::string data(const JSONValue& value) { return string(value); }
// Appends the canonical text to out (for callers that build larger buffers).
void append(std::string& out, const JSONValue& value);
// Appends the quoted, escaped form of a UTF-8 text.
void appendQuoted(std::string& out, std::string_view text);
// The same for text the caller has already found to be valid UTF-8 (command output checked as it
// was cut into pieces), which is then not checked again. Invalid text gives invalid output.
void appendQuotedValidUTF8(std::string& out, std::string_view text);
// Appends the canonical form of a number (null for non-finite values).
void appendNumber(std::string& out, double x);
}  // namespace CanonicalJSON

}  // namespace quillory
