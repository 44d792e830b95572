// Canonical text against RapidJSON's Writer<StringBuffer> on the same trees.
//
// Reply: {"id":"7","s":{"out":<96 KiB of command output>}}, the stream chunk of a chatty command.
// The output is terminal-like text: lines with tabs, quotes, backslashes, colour escapes and
// non-ASCII words. Small: a typical reply body with a dozen mixed members. Both writers start
// from an empty buffer each time; the closing lines print our throughput over RapidJSON's.

#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <string>

#include "bench/support/ratio_report.h"
#include "core/json_value.h"

namespace {

using quillory::JSONValue;

constexpr std::size_t kOutputSize = 96 * 1024;

const std::string& commandOutput() {
    static const std::string text = [] {
        const char* lines[] = {
            "drwxr-xr-x  12 user  staff    384 Jun  1 10:02 src\n",
            "-rw-r--r--   1 user  staff   2048 Jun  1 10:02 \"notes (copy).txt\"\n",
            "\x1b[32mPASS\x1b[0m tests/core/json_value_test.cpp\tC:\\build\\out\n",
            "r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 done in 0.42s\n",
            "compiling core/relay_codec.cpp -O2 -Wall -Wextra -Wpedantic -std=c++20 ...\n",
            "warning: unused variable 'x' [-Wunused-variable] at line 120, column 9\n",
        };
        std::string out;
        for (std::size_t i = 0; out.size() < kOutputSize; ++i) out += lines[i % std::size(lines)];
        out.resize(kOutputSize);
        return out;
    }();
    return text;
}

struct Reply {
    JSONValue value;
    rapidjson::Document document;
};

void addMember(rapidjson::Value& object, const char* key, rapidjson::Value value,
               rapidjson::Document::AllocatorType& allocator) {
    object.AddMember(rapidjson::StringRef(key), value, allocator);
}

rapidjson::Value rapidString(const std::string& s, rapidjson::Document::AllocatorType& allocator) {
    return rapidjson::Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), allocator);
}

const Reply& largeReply() {
    static const Reply reply = [] {
        Reply r;
        r.value = JSONValue(JSONValue::Object{
            {"id", JSONValue("7")},
            {"s", JSONValue(JSONValue::Object{{"out", JSONValue(commandOutput())}})}});
        auto& a = r.document.GetAllocator();
        r.document.SetObject();
        addMember(r.document, "id", rapidjson::Value("7"), a);
        rapidjson::Value s(rapidjson::kObjectType);
        addMember(s, "out", rapidString(commandOutput(), a), a);
        addMember(r.document, "s", std::move(s), a);
        return r;
    }();
    return reply;
}

// Members in sorted order so that both writers produce the same member sequence.
const Reply& smallReply() {
    static const Reply reply = [] {
        Reply r;
        JSONValue::Object body{
            {"code", JSONValue::integer(0)},
            {"duration", JSONValue(0.125)},
            {"entries", JSONValue::strings({"a.txt", "b.txt", "notes \"draft\".md"})},
            {"modified", JSONValue(1717236123.5)},
            {"path", JSONValue("/home/user/project")},
            {"size", JSONValue::integer(123456)},
            {"truncated", JSONValue(false)},
        };
        r.value = JSONValue(JSONValue::Object{{"id", JSONValue("42")}, {"r", JSONValue(body)}});
        auto& a = r.document.GetAllocator();
        rapidjson::Value b(rapidjson::kObjectType);
        addMember(b, "code", rapidjson::Value(0), a);
        addMember(b, "duration", rapidjson::Value(0.125), a);
        rapidjson::Value entries(rapidjson::kArrayType);
        for (const char* e : {"a.txt", "b.txt", "notes \"draft\".md"}) entries.PushBack(rapidjson::StringRef(e), a);
        addMember(b, "entries", std::move(entries), a);
        addMember(b, "modified", rapidjson::Value(1717236123.5), a);
        addMember(b, "path", rapidjson::Value("/home/user/project"), a);
        addMember(b, "size", rapidjson::Value(123456), a);
        addMember(b, "truncated", rapidjson::Value(false), a);
        r.document.SetObject();
        addMember(r.document, "id", rapidjson::Value("42"), a);
        addMember(r.document, "r", std::move(b), a);
        return r;
    }();
    return reply;
}

void writeCanonical(benchmark::State& state, const Reply& reply) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = quillory::CanonicalJSON::string(reply.value);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void writeRapid(benchmark::State& state, const Reply& reply) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
        reply.document.Accept(writer);
        bytes = buffer.GetSize();
        benchmark::DoNotOptimize(buffer.GetString());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_LargeReplyCanonical(benchmark::State& state) { writeCanonical(state, largeReply()); }
void BM_LargeReplyRapidJSON(benchmark::State& state) { writeRapid(state, largeReply()); }
void BM_SmallReplyCanonical(benchmark::State& state) { writeCanonical(state, smallReply()); }
void BM_SmallReplyRapidJSON(benchmark::State& state) { writeRapid(state, smallReply()); }

BENCHMARK(BM_LargeReplyCanonical);
BENCHMARK(BM_LargeReplyRapidJSON);
BENCHMARK(BM_SmallReplyCanonical);
BENCHMARK(BM_SmallReplyRapidJSON);

}  // namespace

int main(int argc, char** argv) {
    quillory::bench::FigureReporter reporter(quillory::bench::Figure::cpuTime);
    if (!quillory::bench::runBenchmarks(argc, argv, reporter)) return 1;
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_LargeReplyCanonical", "BM_LargeReplyRapidJSON"},
        {"BM_SmallReplyCanonical", "BM_SmallReplyRapidJSON"},
    };
    for (const auto& [ours, baseline] : pairs) {
        const double a = reporter.figure(ours);
        const double b = reporter.figure(baseline);
        if (a <= 0 || b <= 0) continue;
        std::printf("%s throughput / %s throughput = %.2fx\n", ours, baseline, b / a);
    }
    return 0;
}
