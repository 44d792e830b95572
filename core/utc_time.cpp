#include "core/utc_time.h"

#include <cstdio>

namespace quillory::UTCTime {

std::string format(std::chrono::system_clock::time_point instant, Precision precision) {
    using namespace std::chrono;
    const auto millis = floor<milliseconds>(instant);
    const auto day = floor<days>(millis);
    const year_month_day date{day};
    const hh_mm_ss time{millis - day};
    char text[40];
    const int length = std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(date.year()),
                                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                     static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                                     static_cast<int>(time.seconds().count()));
    std::string stamp(text, static_cast<std::size_t>(length));
    if (precision == Precision::milliseconds) {
        std::snprintf(text, sizeof text, ".%03d", static_cast<int>(time.subseconds().count()));
        stamp += text;
    }
    stamp += 'Z';
    return stamp;
}

}  // namespace quillory::UTCTime
