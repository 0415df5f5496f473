/*
 * Turns converted values into message text. Record, List and Map join parts that already have
 * their text, building the plain and the field-name form side by side so that nested records still
 * show their names under %+v. SprintfArgs walks a format and takes arguments left to right, while
 * SprintArgs joins them without a format. A mismatch between format and arguments shows up as a
 * marker in the output, not as a failure.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace vardel {
namespace fmt_detail {

// Names go into plus_text only. The kind stays kOther, so %d on a record prints the "%!d(...)"
// marker.
FmtArg Record(const std::vector<FmtField>& fields) {
  FmtArg a;
  a.text = "{";
  a.plus_text = "{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      a.text += ' ';
      a.plus_text += ' ';
    }
    a.text += fields[i].value.text;
    a.plus_text += fields[i].name + ":" + fields[i].value.plus_text;
  }
  a.text += "}";
  a.plus_text += "}";
  return a;
}

FmtArg List(const std::vector<FmtArg>& items) {
  FmtArg a;
  a.text = "[";
  a.plus_text = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      a.text += ' ';
      a.plus_text += ' ';
    }
    a.text += items[i].text;
    a.plus_text += items[i].plus_text;
  }
  a.text += "]";
  a.plus_text += "]";
  return a;
}

FmtArg Map(const std::vector<std::pair<FmtArg, FmtArg>>& entries) {
  FmtArg a;
  a.text = "map[";
  a.plus_text = "map[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) {
      a.text += ' ';
      a.plus_text += ' ';
    }
    a.text += entries[i].first.text + ":" + entries[i].second.text;
    a.plus_text += entries[i].first.plus_text + ":" + entries[i].second.plus_text;
  }
  a.text += "]";
  a.plus_text += "]";
  return a;
}

std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Shortest text that reads back to the same value; exponent form for very large or
  // small magnitudes, as the usual %v of a float does.
  char buf[64];
  double mag = std::fabs(v);
  std::to_chars_result r;
  // Zero is kept out of the exponent branch, since its magnitude is below 1e-4 and it would print
  // as "0e+00". With these bounds 0.00001 gives "1e-05" and 100000 stays "100000"; fixed form has
  // at most 21 integer digits, which fits buf.
  if (mag != 0 && (mag < 1e-4 || mag >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  }
  return std::string(buf, r.ptr);
}

}  // namespace fmt_detail

std::string SprintfArgs(std::string_view format, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool plus = false;
    size_t j = i + 1;
    if (format[j] == '+') {
      plus = true;
      ++j;
      if (j >= format.size()) {
        out += "%!(NOVERB)";
        break;
      }
    }
    char verb = format[j];
    // Moves to the verb, so the loop's own increment goes on after it, with or without a '+'.
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Checked after "%%", which uses up no argument. "%d of %d" with only 3 gives "3 of
    // %!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    switch (verb) {
      case 'v':
        out += plus ? a.plus_text : a.text;
        break;
      case 's':
        out += a.text;
        break;
      case 'd':
        if (a.kind == FmtArg::Kind::kInt) {
          out += std::to_string(a.integer);
        } else {
          out += "%!d(" + a.text + ")";
        }
        break;
      case 'q': {
        out += '"';
        for (char ch : a.text) {
          if (ch == '"' || ch == '\\') out += '\\';
          out += ch;
        }
        out += '"';
        break;
      }
      default:
        out += "%!";
        out += verb;
        out += "(" + a.text + ")";
        break;
    }
  }
  // Arguments without a verb are appended, so a forgotten verb loses no data.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].text;
    }
    out += ")";
  }
  return out;
}

std::string SprintArgs(std::span<const FmtArg> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // For example "a", 1, 2 gives "a1 2": only the two numbers are parted.
    if (i > 0 && args[i].kind != FmtArg::Kind::kText && args[i - 1].kind != FmtArg::Kind::kText) {
      out += ' ';
    }
    out += args[i].text;
  }
  return out;
}

std::string EscapeForLog(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up would be negative, pass the test below and index
    // kHex out of range. As unsigned they are copied unchanged, which keeps UTF-8 text readable; a
    // newline becomes \x0a.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace vardel
