// Edit-descriptor formatter: parses a layout such as "(A4,I3,3F12.6,' =')" into descriptors and
// writes values through it, line by line, with the repeat, slash and reversion rules of the layout.
#include "core/format.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "core/text_utilities.hpp"

namespace kramol {
namespace {

// Widths and counts above this are typing errors; the bound keeps a bad layout from allocating
// gigabytes of blanks.
constexpr int kMaxCount = 100000;
// Width an E value is written in when it must take its own width (the layouts ask for a dozen
// digits at most; a value that still does not fit becomes "?").
constexpr int kExponentRoom = 64;
// Parsed layouts kept per thread; a program has a few hundred fixed layouts at most.
constexpr std::size_t kMaxCachedLayouts = 1024;

enum class Kind { kInteger, kFixed, kExponent, kText, kBlanks, kLiteral, kSlash, kGroup };

struct Node {
  Kind kind = Kind::kLiteral;
  int repeat = 1;
  int width = 0;     // w of Iw, Fw.d, Ew.d, Aw (0 for A: own length; 0 for I0/F0.d: minimal); n of nX
  int digits = -1;   // d of Fw.d/Ew.d, m of Iw.m (-1: none)
  int exponent = 0;  // e of Ew.dEe (0: two digits, three without E beyond 99)
  std::string text;  // literal text
  std::vector<Node> children;
};

struct Layout {
  std::vector<Node> items;  // the top-level list inside the outer parentheses
  std::size_t reversion = 0;  // index in `items` where a new pass starts when values remain
  bool reversion_has_data = false;
};

[[noreturn]] void layout_error(std::string_view layout, std::size_t column, std::string_view what) {
  throw std::invalid_argument("bad format layout \"" + std::string(layout) + "\" at column " +
                              std::to_string(column + 1) + ": " + std::string(what));
}

// Recursive-descent reader. Blanks are skipped everywhere except inside quoted text.
class Parser {
 public:
  explicit Parser(std::string_view layout) : s_(layout) {}

  Layout parse() {
    if (peek() != '(') fail("layout must start with '('");
    ++pos_;
    Layout layout;
    layout.items = parse_list();
    if (peek() != ')') fail("missing closing ')'");
    ++pos_;
    if (peek() != '\0') fail("text after the closing ')'");
    for (std::size_t i = 0; i < layout.items.size(); ++i) {
      if (layout.items[i].kind == Kind::kGroup) layout.reversion = i;
    }
    layout.reversion_has_data =
        has_data(std::span<const Node>(layout.items).subspan(layout.reversion));
    return layout;
  }

  static bool has_data(std::span<const Node> nodes) {
    for (const Node& n : nodes) {
      switch (n.kind) {
        case Kind::kInteger:
        case Kind::kFixed:
        case Kind::kExponent:
        case Kind::kText:
          return true;
        case Kind::kGroup:
          if (has_data(n.children)) return true;
          break;
        default:
          break;
      }
    }
    return false;
  }

 private:
  enum class Prev { kStart, kItem, kComma, kSlash };

  [[noreturn]] void fail(std::string_view what) const { layout_error(s_, pos_, what); }

  char peek() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Unsigned number, or -1 when no digit follows.
  int number() {
    if (!is_digit(peek())) return -1;
    long value = 0;
    while (is_digit(peek())) {
      value = value * 10 + (s_[pos_++] - '0');
      if (value > kMaxCount) fail("number too large");
    }
    return static_cast<int>(value);
  }

  int required_number(std::string_view what) {
    const int n = number();
    if (n < 0) fail(what);
    return n;
  }

  std::vector<Node> parse_list() {
    std::vector<Node> items;
    Prev prev = Prev::kStart;
    for (;;) {
      const char c = peek();
      if (c == ')' || c == '\0') {
        if (prev == Prev::kComma) fail("missing item after ','");
        return items;
      }
      if (c == ',') {
        if (prev == Prev::kStart || prev == Prev::kComma) fail("missing item before ','");
        ++pos_;
        prev = Prev::kComma;
      } else if (c == '/') {
        ++pos_;
        Node slash;
        slash.kind = Kind::kSlash;
        items.push_back(std::move(slash));
        prev = Prev::kSlash;
      } else {
        if (prev == Prev::kItem) fail("missing ',' between items");
        items.push_back(parse_item());
        prev = items.back().kind == Kind::kSlash ? Prev::kSlash : Prev::kItem;
      }
    }
  }

  Node parse_item() {
    Node node;
    const int count = number();
    if (count == 0) fail("count must be positive");
    const char c = peek();
    if (c == '(') {
      ++pos_;
      node.kind = Kind::kGroup;
      node.children = parse_list();
      if (peek() != ')') fail("missing ')' of a group");
      ++pos_;
    } else if (c == '\'' || c == '"') {
      node.kind = Kind::kLiteral;
      node.text = quoted(c);
    } else if (c == '/') {
      ++pos_;
      node.kind = Kind::kSlash;
    } else {
      const char letter = to_upper(c);
      if (letter == '\0' || letter == ')' || letter == ',') fail("expected a descriptor");
      ++pos_;
      switch (letter) {
        case 'X':
          node.kind = Kind::kBlanks;
          node.width = count < 0 ? 1 : count;
          return node;  // the count is the number of blanks, not a repeat
        case 'I':
          node.kind = Kind::kInteger;
          node.width = required_number("I needs a width");
          if (peek() == '.') {
            ++pos_;
            node.digits = required_number("I needs digits after '.'");
          }
          break;
        case 'F':
        case 'E':
          node.kind = letter == 'F' ? Kind::kFixed : Kind::kExponent;
          node.width = required_number("F and E need a width");
          if (peek() != '.') fail("F and E need '.d'");
          ++pos_;
          node.digits = required_number("F and E need digits after '.'");
          if (letter == 'E') {
            if (node.width == 0) fail("E needs a positive width");
            if (node.digits == 0) fail("E needs at least one digit");
            const std::size_t mark = pos_;
            const char e = peek();
            if (e == 'E' || e == 'e') {
              ++pos_;
              if (is_digit(peek())) {
                node.exponent = number();
                if (node.exponent == 0) fail("exponent width must be positive");
              } else {
                pos_ = mark;  // not an exponent width; the missing comma is reported next
              }
            }
          }
          break;
        case 'A':
          node.kind = Kind::kText;
          node.width = number();
          if (node.width == 0) fail("A needs a positive width");
          node.width = std::max(node.width, 0);
          break;
        default:
          --pos_;
          fail(std::string("unknown descriptor '") + c + "'");
      }
    }
    node.repeat = count < 0 ? 1 : count;
    return node;
  }

  // Text between quotes; a doubled quote stands for one.
  std::string quoted(char quote) {
    const std::size_t start = pos_++;
    std::string text;
    for (;;) {
      if (pos_ >= s_.size()) {
        pos_ = start;
        fail("unterminated quoted text");
      }
      const char c = s_[pos_++];
      if (c != quote) {
        text += c;
      } else if (pos_ < s_.size() && s_[pos_] == quote) {
        text += quote;
        ++pos_;
      } else {
        return text;
      }
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// Parsed layouts of this thread, keyed by the layout text.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

const Layout& parsed(std::string_view text) {
  thread_local std::unordered_map<std::string, std::shared_ptr<const Layout>, TextHash,
                                  std::equal_to<>>
      cache;
  if (auto it = cache.find(text); it != cache.end()) return *it->second;
  auto layout = std::make_shared<const Layout>(Parser(text).parse());
  if (cache.size() >= kMaxCachedLayouts) cache.clear();
  return *cache.emplace(std::string(text), std::move(layout)).first->second;
}

// ---- numbers ------------------------------------------------------------------------------

std::string printf_double(const char* pattern, int precision, double x) {
  char small[128];
  const int n = std::snprintf(small, sizeof small, pattern, precision, x);
  if (n < static_cast<int>(sizeof small)) return std::string(small, static_cast<std::size_t>(n));
  std::string big(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), pattern, precision, x);
  big.resize(static_cast<std::size_t>(n));
  return big;
}

// Binary exponent of the lowest set bit of a finite x > 0: x = odd * 2^result. The exact decimal
// expansion of x ends at the (-result)-th decimal place, and that last digit is 5 when result < 0.
int lowest_bit_exponent(double x) {
  int e = 0;
  const double f = std::frexp(x, &e);
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(f, 53));
  return e - 53 + std::countr_zero(mantissa);
}

// Adds one unit in the last digit of a decimal string ("9.99" -> "10.00"), skipping the point.
void increment_last_digit(std::string& s) {
  for (std::size_t i = s.size(); i-- > 0;) {
    if (s[i] == '.') continue;
    if (s[i] != '9') {
      ++s[i];
      return;
    }
    s[i] = '0';
  }
  s.insert(s.begin(), '1');
}

std::string stars(int width) { return std::string(static_cast<std::size_t>(std::max(width, 1)), '*'); }

std::string right_align(std::string s, int width) {
  if (width <= 0 || static_cast<int>(s.size()) >= width) return s;
  return std::string(static_cast<std::size_t>(width) - s.size(), ' ') + s;
}

// NaN and infinities as F and E write them.
std::string non_finite(double x, int width) {
  if (std::isnan(x)) return width > 0 && width < 3 ? stars(width) : right_align("NaN", width);
  const std::string sign = x < 0 ? "-" : "";
  for (const char* word : {"Infinity", "Inf"}) {
    const std::string s = sign + word;
    if (width == 0 || static_cast<int>(s.size()) <= width) return right_align(s, width);
  }
  return stars(width);
}

// |x| to d decimals, ties away from zero on the exact binary value ("0.13" for 0.125, d = 2).
std::string fixed_digits(double ax, int d) {
  std::string s;
  if (ax != 0 && lowest_bit_exponent(ax) == -(d + 1)) {
    // An exact tie: printed to d+1 places it ends in 5, which rounds the kept digits up.
    s = printf_double("%.*f", d + 1, ax);
    s.pop_back();
    increment_last_digit(s);
  } else {
    s = printf_double("%.*f", d, ax);  // no tie, so the rounding direction is fixed
    if (d == 0) s += '.';
  }
  return s;
}

std::string write_fixed(double x, int w, int d) {
  if (!std::isfinite(x)) return non_finite(x, w);
  const std::string sign = x < 0 ? "-" : "";
  std::string s = fixed_digits(std::fabs(x), d);
  if (w == 0) return sign + s;
  if (static_cast<int>(sign.size() + s.size()) > w && d > 0 && s.starts_with("0.")) s.erase(0, 1);
  s = sign + s;
  return static_cast<int>(s.size()) > w ? stars(w) : right_align(std::move(s), w);
}

// |x| > 0 to d significant digits, ties away from zero: digits D and exponent q, x ~ 0.D * 10^q.
std::pair<std::string, int> exponent_digits(double ax, int d) {
  // Printed to d+1 significant digits, x is a tie exactly when that print is exact and ends in 5.
  const std::string longer = printf_double("%.*e", d, ax);
  const std::size_t e_pos = longer.find('e');
  std::string mantissa = longer.substr(0, 1) + longer.substr(2, e_pos - 2);  // d+1 digits
  int exponent10 = std::stoi(longer.substr(e_pos + 1));
  bool tie = false;
  if (mantissa.back() == '5') {
    const int low = lowest_bit_exponent(ax);
    if (low < 0) {
      // The exact expansion ends at 10^low; the print is exact when it reaches that place.
      tie = low >= exponent10 - d;
    } else {
      // An integer: compare with its exact decimal digits.
      std::string exact = printf_double("%.*f", 0, ax);
      while (exact.size() > 1 && exact.back() == '0') exact.pop_back();
      tie = exact == mantissa;
    }
  }
  if (tie) {
    mantissa.pop_back();
    increment_last_digit(mantissa);
    if (mantissa.size() > static_cast<std::size_t>(d)) {  // 9.95 -> 10.0
      mantissa.pop_back();
      ++exponent10;
    }
    return {mantissa, exponent10 + 1};
  }
  const std::string shorter = printf_double("%.*e", d - 1, ax);
  const std::size_t e2 = shorter.find('e');
  mantissa = d == 1 ? shorter.substr(0, 1) : shorter.substr(0, 1) + shorter.substr(2, e2 - 2);
  return {mantissa, std::stoi(shorter.substr(e2 + 1)) + 1};
}

std::string write_exponent(double x, int w, int d, int e) {
  if (!std::isfinite(x)) return non_finite(x, w);
  const std::string sign = x < 0 ? "-" : "";
  std::string mantissa(static_cast<std::size_t>(d), '0');
  int q = 0;
  if (x != 0) std::tie(mantissa, q) = exponent_digits(std::fabs(x), d);
  const int magnitude = std::abs(q);
  const char exp_sign = q < 0 ? '-' : '+';
  std::string exp_text;
  if (e > 0) {
    exp_text = std::to_string(magnitude);
    if (static_cast<int>(exp_text.size()) > e) return stars(w);
    exp_text = std::string("E") + exp_sign +
               std::string(static_cast<std::size_t>(e) - exp_text.size(), '0') + exp_text;
  } else if (magnitude <= 99) {
    exp_text = std::string("E") + exp_sign + (magnitude < 10 ? "0" : "") + std::to_string(magnitude);
  } else {
    exp_text = exp_sign + std::to_string(magnitude);  // three digits take the place of the E
  }
  std::string s = "0." + mantissa + exp_text;
  if (static_cast<int>(sign.size() + s.size()) > w) s.erase(0, 1);
  s = sign + s;
  return static_cast<int>(s.size()) > w ? stars(w) : right_align(std::move(s), w);
}

std::string write_integer(std::int64_t v, int w, int m) {
  const std::uint64_t magnitude =
      v < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::string digits = m == 0 && v == 0 ? std::string() : std::to_string(magnitude);
  if (m > static_cast<int>(digits.size())) {
    digits.insert(0, static_cast<std::size_t>(m) - digits.size(), '0');
  }
  if (v < 0) digits.insert(digits.begin(), '-');
  if (w == 0) return digits;
  return static_cast<int>(digits.size()) > w ? stars(w) : right_align(std::move(digits), w);
}

std::string shortest_text(double x) {
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, result.ptr);
}

// ---- writing ------------------------------------------------------------------------------

// How a number that does not fit its field is written.
enum class Overflow { kAsterisks, kCifToken };

// True for a value that F, E and I cannot write as a number.
bool not_a_number(const Node& node, const FormatValue& value) {
  if (const auto* x = std::get_if<double>(&value)) {
    return !std::isfinite(*x) || (node.kind == Kind::kInteger && std::fabs(*x) >= 9.2e18);
  }
  return std::holds_alternative<std::string>(value);
}

class RecordWriter {
 public:
  RecordWriter(std::span<const FormatValue> values, Overflow overflow) : values_(values), overflow_(overflow) {}

  // Writes the nodes once through; false when the record ended for want of a value.
  bool run(std::span<const Node> nodes) {
    for (const Node& node : nodes) {
      for (int r = 0; r < node.repeat; ++r) {
        if (!apply(node)) return false;
      }
    }
    return true;
  }

  bool values_left() const { return next_ < values_.size(); }

  void new_line() {
    lines_.push_back(std::move(line_));
    line_.clear();
  }

  std::vector<std::string> finish() {
    new_line();
    return std::move(lines_);
  }

 private:
  bool apply(const Node& node) {
    switch (node.kind) {
      case Kind::kGroup:
        return run(node.children);
      case Kind::kLiteral:
        line_ += node.text;
        return true;
      case Kind::kBlanks:
        line_.append(static_cast<std::size_t>(node.width), ' ');
        return true;
      case Kind::kSlash:
        new_line();
        return true;
      default:
        break;
    }
    if (!values_left()) return false;
    const FormatValue& value = values_[next_++];
    std::string text = write_value(node, value);
    if (overflow_ == Overflow::kCifToken && node.kind != Kind::kText) text = cif_token(node, value, std::move(text));
    line_ += text;
    return true;
  }

  // A number field as a CIF token: the field as written when it fits and stands apart from what
  // precedes it; otherwise the value at its own width (or "?") after one blank.
  std::string cif_token(const Node& node, const FormatValue& value, std::string text) const {
    const bool joins = !line_.empty() && line_.back() != ' ';
    const bool fits = text.find('*') == std::string::npos && !not_a_number(node, value);
    if (fits && (!joins || text.empty() || text.front() == ' ')) return text;
    // F0.d and I0 write a number at its own width; E has no such form, so it gets room enough.
    Node own_width = node;
    own_width.width = node.kind == Kind::kExponent ? kExponentRoom : 0;
    std::string token;
    if (!not_a_number(node, value)) token = write_value(own_width, value);
    token.erase(0, std::min(token.find_first_not_of(' '), token.size()));
    if (token.empty() || token.find('*') != std::string::npos) token.assign(1, '?');
    const std::size_t lead = joins ? 1 : 0;
    const std::size_t width = static_cast<std::size_t>(std::max(node.width, 0));
    token.insert(0, std::max(lead, width > token.size() ? width - token.size() : 0), ' ');
    return token;
  }

  static std::string write_value(const Node& node, const FormatValue& value) {
    switch (node.kind) {
      case Kind::kInteger:
        if (const auto* i = std::get_if<std::int64_t>(&value)) {
          return write_integer(*i, node.width, node.digits);
        }
        if (const auto* x = std::get_if<double>(&value)) {
          // Beyond ±2^63 the nearest integer has no int64 form.
          if (std::isfinite(*x) && std::fabs(*x) < 9.2e18) {
            return write_integer(std::llround(*x), node.width, node.digits);
          }
        }
        return stars(node.width);
      case Kind::kFixed:
      case Kind::kExponent: {
        double x = 0;
        if (const auto* i = std::get_if<std::int64_t>(&value)) {
          x = static_cast<double>(*i);
        } else if (const auto* d = std::get_if<double>(&value)) {
          x = *d;
        } else {
          return stars(node.width);
        }
        return node.kind == Kind::kFixed ? write_fixed(x, node.width, node.digits)
                                         : write_exponent(x, node.width, node.digits, node.exponent);
      }
      case Kind::kText: {
        std::string text;
        if (const auto* s = std::get_if<std::string>(&value)) {
          text = *s;
        } else if (const auto* i = std::get_if<std::int64_t>(&value)) {
          text = std::to_string(*i);
        } else {
          text = shortest_text(std::get<double>(value));
        }
        if (node.width == 0) return text;
        if (static_cast<int>(text.size()) >= node.width) {
          text.resize(static_cast<std::size_t>(node.width));
          return text;
        }
        return right_align(std::move(text), node.width);
      }
      default:
        return {};
    }
  }

  std::span<const FormatValue> values_;
  Overflow overflow_;
  std::size_t next_ = 0;
  std::string line_;
  std::vector<std::string> lines_;
};

std::vector<std::string> write_lines(std::string_view layout, std::span<const FormatValue> values, Overflow overflow) {
  const Layout& parsed_layout = parsed(layout);
  const std::span<const Node> items(parsed_layout.items);
  RecordWriter writer(values, overflow);
  bool more = writer.run(items);
  // Every pass through the reversion part consumes a value, so this ends; a part without data
  // descriptors would loop for ever and is not taken up at all.
  while (more && writer.values_left() && parsed_layout.reversion_has_data) {
    writer.new_line();
    more = writer.run(items.subspan(parsed_layout.reversion));
  }
  return writer.finish();
}

}  // namespace

std::vector<std::string> format_lines(std::string_view layout, std::span<const FormatValue> values) {
  return write_lines(layout, values, Overflow::kAsterisks);
}

std::vector<std::string> format_cif_lines(std::string_view layout, std::span<const FormatValue> values) {
  return write_lines(layout, values, Overflow::kCifToken);
}

}  // namespace kramol
