/*
 * Builds row identifiers and tokens from the hexadecimal digits of random UUIDs, and writes UTC
 * timestamps through one fixed-width formatter that all four timestamp functions share, differing
 * only in fraction digits, suffix and moment.
 */
#include "trigger/ids.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>

#include <date/date.h>
#include <fmt/format.h>

#include <chrono>

namespace vq_trigger {

std::string uuid_hex() {
  // thread_local gives each thread its own generator, so threads never share one.
  thread_local boost::uuids::random_generator generator;
  const boost::uuids::uuid id = generator();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (const auto byte : id) {
    // High nibble first, then low: 16 bytes give 32 digits.
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0f]);
  }
  return out;
}

std::string generate_id(std::string_view prefix) {
  return std::string(prefix) + "_" + uuid_hex().substr(0, 16);
}

std::string manual_rule_id() { return "rule_manual_" + uuid_hex().substr(0, 12); }

std::string webhook_token() {
  const std::string hex = uuid_hex();
  return "whk_" + hex + hex.substr(0, 16);
}

namespace {

// Written field by field: every stored row takes one, and date::format's
// stream and locale cost more than the row's own insert.
std::string utc_with_fraction(int digits, std::string_view suffix,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
  using namespace std::chrono;
  const auto seconds = floor<std::chrono::seconds>(now);
  const auto micros = duration_cast<microseconds>(now - seconds).count();
  // Fraction digits are truncated, not rounded: 123456 µs gives "123456" with 6 digits and "123"
  // with 3.
  const auto fraction = digits == 6 ? micros : micros / 1000;
  // floor, not truncation, keeps the calendar day right for moments before the epoch.
  const auto day = floor<days>(seconds);
  const date::year_month_day ymd(day);
  const date::hh_mm_ss<std::chrono::seconds> time(seconds - day);
  // The nested width pads the fraction to `digits`: 45 µs with 6 gives "000045", 7 ms with 3 gives
  // "007".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:0{}}{}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), fraction, digits, suffix);
}

}  // namespace

std::string now_timestamp() { return utc_with_fraction(6, "+00:00"); }

std::string timestamp_at(std::chrono::system_clock::time_point t) { return utc_with_fraction(6, "+00:00", t); }

std::string now_millis_z() { return utc_with_fraction(3, "Z"); }

std::string whole_seconds_z(std::chrono::system_clock::time_point t) {
  // Flooring first leaves no microseconds, so the fraction is always "000".
  return utc_with_fraction(3, "Z", std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace vq_trigger
