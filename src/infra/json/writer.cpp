// The one JSON writer. Its output is what clients of the wire format compare
// byte for byte, so floats and escapes follow one fixed spelling.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "infra/json/direct_writer.h"
#include "infra/json/json.h"

namespace vq_infra::json {
namespace {

void write_string(std::string& out, std::string_view raw) { append_quoted(out, raw); }

// 32 bytes is enough for any 64-bit integer in decimal. Non-finite floats are written as null
// because JSON has no spelling for them.
void write_number(std::string& out, const Json& value) {
  char buf[32];
  if (value.is_number_unsigned()) {
    auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::uint64_t>());
    out.append(buf, r.ptr);
  } else if (value.is_number_integer()) {
    auto r = std::to_chars(buf, buf + sizeof buf, value.get<std::int64_t>());
    out.append(buf, r.ptr);
  } else {
    const double v = value.get<double>();
    out += std::isfinite(v) ? format_f64(v) : "null";
  }
}

// Each indent level is two spaces.
void newline(std::string& out, int indent) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * 2, ' ');
}

// indent < 0: compact.
void write(std::string& out, const Json& value, int indent) {
  const bool pretty = indent >= 0;
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: out += "null"; return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: write_number(out, value); return;
    case Json::value_t::string: write_string(out, value.get_ref<const std::string&>()); return;
    // Binary data is written as an array of byte numbers, with the same indentation as any other
    // array.
    case Json::value_t::binary: {
      Json bytes = Json::array();
      for (auto b : value.get_binary()) bytes.push_back(b);
      write(out, bytes, indent);
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(out, indent + 1);
        write(out, item, pretty ? indent + 1 : -1);
      }
      if (pretty && !value.empty()) newline(out, indent);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(out, indent + 1);
        write_string(out, key);
        out += pretty ? ": " : ":";
        write(out, item, pretty ? indent + 1 : -1);
      }
      if (pretty && !value.empty()) newline(out, indent);
      out += '}';
      return;
    }
  }
}

}  // namespace

std::string to_string(const Json& value) {
  std::string out;
  write(out, value, -1);
  return out;
}

std::string to_string_pretty(const Json& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

// Chooses among four spellings by kk, the place of the decimal point relative to the shortest
// round-trip digits. Integers up to 16 digits keep ".0", and very large or very small values use
// an exponent with no "+" or padding.
std::string format_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // signbit also catches -0.0, which is written as "-0.0".
  std::string out = std::signbit(value) ? "-" : "";
  if (value == 0) return out + "0.0";
  // Shortest round-trip digits and the power of ten of the first one.
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_at)) {
    if (c != '.') digits += c;
  }
  // atoi accepts the sign and leading zeros of the "e+03" form that to_chars writes.
  const int exp10 = std::atoi(std::string(sci.substr(e_at + 1)).c_str());
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // value = 0.digits * 10^kk
  const int k = kk - length;  // value = digits * 10^k
  // For 1500, digits are "15" and kk is 4, so the output is "1500.0". For 3.25, kk is 1, giving
  // "3.25". For 0.001, kk is -2, giving "0.001". For 1e16, kk is 17, giving "1e16". For 1.5e-7, kk
  // is -6, giving "1.5e-7".
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace vq_infra::json
