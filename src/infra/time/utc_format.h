#pragma once
// Times written as UTC text. Everything here reads the UTC calendar only, never
// the process's time zone (TZ, /etc/localtime), so a host set to another zone
// writes the same text: signatures, object keys and stored times depend on it.
#include <chrono>
#include <string>

namespace vq_infra::time {

// How a UTC time ends: "+00:00" (the form stored and sent in JSON payloads)
// or "Z" (where a reader or a signature expects it).
enum class UtcMark { Offset, Z };

// The fraction of a second: `Shortest` writes none when it is zero, else 3
// digits for whole milliseconds, 6 for whole microseconds and 9 otherwise;
// `Millis` and `Micros` always write 3 or 6 digits (cut, not rounded), for
// fixed-width text whose order is the order in time.
enum class Fraction { Shortest, Millis, Micros };

// RFC 3339 "YYYY-MM-DDTHH:MM:SS[.fraction]<mark>".
std::string rfc3339_utc(std::chrono::system_clock::time_point t, UtcMark mark = UtcMark::Offset,
                        Fraction fraction = Fraction::Shortest);

// `t`, to the whole second, on the UTC calendar through a strftime-style
// pattern ("%Y%m%dT%H%M%SZ", "%Y-%m-%d %H:%M:%S"; years always with at least
// four digits). The pattern comes from code, never from input.
// Whole seconds reach the years 1 to 9999, which a clock time point (counted
// in nanoseconds) cannot hold; the time-point form drops the fraction.
std::string format_utc(std::chrono::sys_seconds t, const char* pattern);
std::string format_utc(std::chrono::system_clock::time_point t, const char* pattern);

}  // namespace vq_infra::time
