/*
 * Finds where a JSON object or array starts and ends inside a larger text, without building its
 * value. A scanner walks one candidate container with an explicit stack of states, reading
 * strings, numbers and literals whole. Results are remembered per byte offset, and the search for
 * the leftmost valid container keeps one scanner across candidates so that this memory pays off.
 * Offsets are in bytes; a helper counts code points so that callers can turn them into host string
 * indexes.
 */
#include "vorn_memory/clients/mem0/sdk/mem0_sdk_vorn_inference/json_scan.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace vorn_memory::clients::mem0::sdk::json_scan {

namespace {

// 0 is free to mean unknown because a stored result is end + 1: the shortest container, "{}" at
// offset 0, is stored as 3.
constexpr std::size_t kUnknown = 0;
constexpr std::size_t kFailed = std::numeric_limits<std::size_t>::max();

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text), memo_(text.size() + 1, kUnknown) {}

  // End of the container opening at `start` (which holds "{" or "["), or nullopt.
  std::optional<std::size_t> container(std::size_t start);

 private:
  enum State : std::uint8_t {
    kObjFirst,  // after "{": a key or "}"
    kObjColon,
    kObjValue,
    kObjNext,  // after a member: "," or "}"
    kObjKey,   // after ",": a key
    kArrFirst,  // after "[": a value or "]"
    kArrValue,  // after ",": a value
    kArrNext,
  };
  struct Frame {
    std::size_t start;
    State state;
  };

  // Reads past the end yield NUL, which matches no token, so the readers can look ahead without
  // their own bounds checks.
  char at(std::size_t i) const { return i < text_.size() ? text_[i] : '\0'; }
  std::size_t skip_ws(std::size_t i) const {
    while (i < text_.size() && is_ws(text_[i])) ++i;
    return i;
  }
  // `substr` shortens at the end of the text, so a cut-off word like "tru" compares unequal. It
  // needs `i` within the text, which holds because `scalar_end` has matched the first character.
  bool literal(std::size_t i, std::string_view word) const {
    return text_.substr(i, word.size()) == word;
  }
  std::optional<std::size_t> string_end(std::size_t i) const;  // i at the opening quote
  std::optional<std::size_t> number_end(std::size_t i) const;
  std::optional<std::size_t> scalar_end(std::size_t i) const;

  std::string_view text_;
  std::vector<std::size_t> memo_;  // per offset: kUnknown, kFailed, or end + 1 of the container
};

std::optional<std::size_t> Scanner::string_end(std::size_t i) const {
  for (++i; i < text_.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text_[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return std::nullopt;  // the host reads strictly
    if (c != '\\') continue;
    // Steps onto the escaped character, and the loop then steps past it, so an escaped quote does
    // not close the string. At the end of the text this reads NUL, which is refused.
    char e = at(++i);
    if (e == 'u') {
      for (int k = 1; k <= 4; ++k) {
        if (!is_hex(at(i + k))) return std::nullopt;
      }
      i += 4;
    } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' &&
               e != 'r' && e != 't') {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Reads the longest valid number and leaves the rest for the container's state to refuse. In
// "[01]" it stops after "0", and the "1" is neither "," nor "]". Likewise "1." ends after "1".
std::optional<std::size_t> Scanner::number_end(std::size_t i) const {
  if (at(i) == '-') ++i;
  if (at(i) == '0') {
    ++i;
  } else if (is_digit(at(i))) {
    while (is_digit(at(i))) ++i;
  } else {
    return std::nullopt;
  }
  if (at(i) == '.' && is_digit(at(i + 1))) {
    i += 2;
    while (is_digit(at(i))) ++i;
  }
  if (at(i) == 'e' || at(i) == 'E') {
    // Looks ahead with `j` and commits when an exponent digit is found, so "1e+" ends after "1".
    std::size_t j = i + 1;
    if (at(j) == '+' || at(j) == '-') ++j;
    if (is_digit(at(j))) {
      while (is_digit(at(j))) ++j;
      i = j;
    }
  }
  return i;
}

std::optional<std::size_t> Scanner::scalar_end(std::size_t i) const {
  switch (at(i)) {
    case '"':
      return string_end(i);
    case 'n':
      return literal(i, "null") ? std::optional<std::size_t>(i + 4) : std::nullopt;
    case 't':
      return literal(i, "true") ? std::optional<std::size_t>(i + 4) : std::nullopt;
    case 'f':
      return literal(i, "false") ? std::optional<std::size_t>(i + 5) : std::nullopt;
    case 'N':
      return literal(i, "NaN") ? std::optional<std::size_t>(i + 3) : std::nullopt;
    case 'I':
      return literal(i, "Infinity") ? std::optional<std::size_t>(i + 8) : std::nullopt;
    case '-':
      // Tested before the number, since `number_end` refuses a minus sign without a digit after
      // it.
      if (literal(i, "-Infinity")) return i + 9;
      return number_end(i);
    default:
      return is_digit(at(i)) ? number_end(i) : std::nullopt;
  }
}

// Keeps open containers on a heap-allocated stack instead of recursing, so deeply nested text
// cannot exhaust the call stack. `start` must hold a bracket, which both callers check.
std::optional<std::size_t> Scanner::container(std::size_t start) {
  std::vector<Frame> stack;
  // A value's text is read the same wherever it stands, so every container still open when the
  // scan fails fails on its own too.
  auto fail = [&]() -> std::optional<std::size_t> {
    // Marking the open ancestors matters for speed: with many unclosed brackets in a row, one
    // failed scan settles them all and later candidates return at once.
    for (const Frame& f : stack) memo_[f.start] = kFailed;
    return std::nullopt;
  };
  // Opens (or, when already known, steps over) the container at i; false when it is known bad.
  std::size_t pos = start;
  auto open = [&](std::size_t i, std::size_t& after) -> int {  // 1 pushed, 2 stepped, 0 failed
    std::size_t known = memo_[i];
    if (known == kFailed) return 0;
    if (known != kUnknown) {
      // Undoes the + 1 of the stored form, giving the offset just past the container.
      after = known - 1;
      return 2;
    }
    stack.push_back({i, text_[i] == '{' ? kObjFirst : kArrFirst});
    after = i + 1;
    return 1;
  };
  {
    std::size_t after = 0;
    int opened = open(start, after);
    if (opened == 0) return std::nullopt;
    if (opened == 2) return after;
    pos = after;
  }
  while (!stack.empty()) {
    Frame& top = stack.back();
    pos = skip_ws(pos);
    char c = at(pos);
    bool closes = false;
    // A value where one is due: a nested container is opened, a scalar read whole.
    auto value = [&](State next) -> bool {
      top.state = next;  // set before a push invalidates `top`
      if (c == '{' || c == '[') {
        std::size_t after = 0;
        int opened = open(pos, after);
        if (opened == 0) return false;
        pos = after;
        return true;
      }
      auto end = scalar_end(pos);
      if (!end) return false;
      pos = *end;
      return true;
    };
    switch (top.state) {
      case kObjFirst:
      case kObjKey:
        // "}" is accepted here just for a fresh object. After a comma the state is kObjKey, so a
        // trailing comma as in {"a":1,} fails.
        if (c == '}' && top.state == kObjFirst) {
          closes = true;
          break;
        }
        if (c != '"') return fail();
        if (auto end = string_end(pos)) {
          pos = *end;
          top.state = kObjColon;
        } else {
          return fail();
        }
        break;
      case kObjColon:
        if (c != ':') return fail();
        ++pos;
        top.state = kObjValue;
        break;
      case kObjValue:
        if (!value(kObjNext)) return fail();
        break;
      case kObjNext:
        if (c == '}') {
          closes = true;
        } else if (c == ',') {
          ++pos;
          top.state = kObjKey;
        } else {
          return fail();
        }
        break;
      case kArrFirst:
        if (c == ']') {
          closes = true;
          break;
        }
        if (!value(kArrNext)) return fail();
        break;
      // Differs from kArrFirst in not accepting "]", so [] is valid and [1,] is not.
      case kArrValue:
        if (!value(kArrNext)) return fail();
        break;
      case kArrNext:
        if (c == ']') {
          closes = true;
        } else if (c == ',') {
          ++pos;
          top.state = kArrValue;
        } else {
          return fail();
        }
        break;
    }
    if (closes) {
      // In "[{}]" the inner object opens at 1 and closes at 2, so 4 is stored and scanning goes on
      // at 3. The parent was already set to kArrNext when the child was pushed, so it needs no
      // update here.
      memo_[stack.back().start] = pos + 2;  // end (pos + 1) stored as end + 1
      stack.pop_back();
      ++pos;
    }
  }
  return pos;
}

}  // namespace

std::optional<std::size_t> first_json_container(std::string_view text, std::size_t from) {
  // One scanner serves all candidates so its memory carries over. In `[x {"a":1}` offset 0 fails
  // at "x", then offset 3 succeeds and is returned.
  Scanner scanner(text);
  for (std::size_t i = from; i < text.size(); ++i) {
    if (text[i] != '{' && text[i] != '[') continue;
    if (scanner.container(i)) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> json_value_end(std::string_view text, std::size_t start) {
  // Keeps the scanner's precondition: a start out of range or on another character gives nullopt,
  // so bare scalars are not accepted.
  if (start >= text.size() || (text[start] != '{' && text[start] != '[')) return std::nullopt;
  return Scanner(text).container(start);
}

std::size_t code_point_count(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) {
    // Counts bytes that are not UTF-8 continuation bytes (10xxxxxx). For "é[" the bracket is at
    // byte 2, and the two bytes before it count as one code point.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace vorn_memory::clients::mem0::sdk::json_scan
