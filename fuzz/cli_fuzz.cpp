// The command line: integer reading against a reference reader written here,
// the quoting of rejected values (it must read back to the bytes it quoted),
// and the outcome of parsing a whole argument vector.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/int_parse.hpp"
#include "cli/options.hpp"
#include "fuzz_support.hpp"
#include "text/quote.hpp"
#include "text/utf8.hpp"

namespace {

using trvx::fuzz::lowerHex;
using trvx::fuzz::show;
using trvx::text::appendUtf8;

// ---- Reference integer reader, written from the rules, not from the product.

struct RefResult {
  // checkInteger picks the expected error message from the kind; value carries a meaning only with
  // kValue and stays 0 for both failures.
  enum Kind { kValue, kParseError, kOutOfRange } kind;
  int64_t value = 0;
};

// The result 99 for any other character lies above every base, so the caller's single comparison
// with the base rejects junk and digits too large for the base alike.
int refDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;  // letters past f are never below a base
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Works left to right, and the first failure met decides the kind, so the order of the checks is
// part of the rules. "18446744073709551616z" is out of range because the 64-bit limit is passed
// before the "z" is seen, while "9223372036854775808_" is a parse error because underscores are
// judged before the signed limit.
RefResult refParse(std::string_view text) {
  bool minus = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    minus = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return {RefResult::kParseError};
  const std::string_view afterSign = text;
  unsigned base = 10;
  size_t start = 0;
  if (text[0] == '0') {
    // A prefix counts only with something after it. A bare "0x" falls through to the octal case,
    // where "x" is no digit, and so ends as a parse error.
    const char p = text.size() >= 3 ? text[1] : '\0';
    if (p == 'b' || p == 'B') {
      base = 2, start = 2;
    } else if (p == 'o' || p == 'O') {
      base = 8, start = 2;
    } else if (p == 'x' || p == 'X') {
      base = 16, start = 2;
    } else {
      // A plain leading zero means octal: "017" is 15 and "08" is a parse error. A lone "0" leaves
      // the digit loop nothing to read and yields 0.
      base = 8, start = 1;
    }
  }
  unsigned __int128 magnitude = 0;
  bool underscore = false;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] == '_') {
      underscore = true;
      continue;
    }
    const int d = refDigit(text[i]);
    if (d >= static_cast<int>(base)) return {RefResult::kParseError};
    magnitude = magnitude * base + static_cast<unsigned>(d);
    // Checking after each digit keeps the magnitude below 2^64 before the next multiplication, so
    // the 128-bit product cannot wrap however long the text is.
    if (magnitude > UINT64_MAX) return {RefResult::kOutOfRange};
  }
  if (underscore) {
    // Every character after the prefix that is not "_" is now known to be a
    // digit, so an underscore is well placed when neither neighbour is an
    // underscore and it is neither first nor last.
    for (size_t i = 0; i < afterSign.size(); ++i) {
      if (afterSign[i] != '_') continue;
      // The neighbour may be a prefix letter or the leading zero, since the scan covers the prefix
      // too: "0x_f" and "0_7" pass, "_1", "1__0" and "1_" do not.
      const bool afterSomething = i > 0 && afterSign[i - 1] != '_';
      const bool beforeDigit = i + 1 < afterSign.size() && afterSign[i + 1] != '_';
      if (!afterSomething || !beforeDigit) return {RefResult::kParseError};
    }
  }
  // The negative side reaches one further: "-9223372036854775808" is a value, the same digits
  // without the minus are out of range.
  const unsigned __int128 limit = (static_cast<unsigned __int128>(1) << 63) - (minus ? 0 : 1);
  if (magnitude > limit) return {RefResult::kOutOfRange};
  const auto m = static_cast<uint64_t>(magnitude);
  // Negating while still unsigned lets a magnitude of 2^63 become INT64_MIN; negating it as
  // int64_t would overflow.
  return {RefResult::kValue, minus ? static_cast<int64_t>(0 - m) : static_cast<int64_t>(m)};
}

void checkInteger(std::string_view text) {
  const trvx::Result<int64_t> got = trvx::cli::parseInteger(text);
  const RefResult want = refParse(text);
  switch (want.kind) {
    case RefResult::kValue:
      FUZZ_CHECK(got.ok() && got.value() == want.value,
                 show(text) + " -> " +
                     (got.ok() ? std::to_string(got.value()) : got.error().message) + ", want " +
                     std::to_string(want.value));
      break;
    case RefResult::kParseError:
      FUZZ_CHECK(!got.ok() && got.error().message == trvx::cli::kParseError, show(text));
      break;
    case RefResult::kOutOfRange:
      FUZZ_CHECK(!got.ok() && got.error().message == trvx::cli::kOutOfRange, show(text));
      break;
  }
  // An accepted value, whatever base or underscores it came with, must survive being written in
  // plain decimal and read again.
  if (got.ok()) {
    const auto again = trvx::cli::parseInteger(std::to_string(got.value()));
    FUZZ_CHECK(again.ok() && again.value() == got.value(), show(text));
  }
}

// ---- Reading a quoted value back.

// The bytes a quoted text stands for, or nullopt when it is not of the
// quoted form (raw control bytes, unknown escapes, upper-case hex ...).
std::optional<std::string> unquote(std::string_view q) {
  // The size test keeps a single quote character from serving as both the opening and the closing
  // one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  q = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < q.size(); ++i) {
    const auto c = static_cast<unsigned char>(q[i]);
    if (c < 0x20 || c == 0x7F || c == '"') return std::nullopt;
    if (c != '\\') {
      out += q[i];
      continue;
    }
    if (++i == q.size()) return std::nullopt;
    const char e = q[i];
    size_t hexDigits = 0;
    switch (e) {
      case '"':
        out += '"';
        // In this switch, continue finishes a one-letter escape and goes to the next character,
        // while break leads to the hex digits read below.
        continue;
      case '\\':
        out += '\\';
        continue;
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case 'x':
        hexDigits = 2;
        break;
      case 'u':
        hexDigits = 4;
        break;
      case 'U':
        hexDigits = 8;
        break;
      default:
        return std::nullopt;
    }
    // Here i is at the escape letter, so the last digit sits at i + hexDigits. In \x41 that is 1 +
    // 2 = 3, inside the 4 characters; in \x4 it is 3 of 3, and the text is refused.
    if (i + hexDigits >= q.size()) return std::nullopt;
    const auto v = lowerHex(q.substr(i + 1, hexDigits));
    if (!v) return std::nullopt;
    i += hexDigits;
    if (e == 'x') {
      out += static_cast<char>(*v);
    } else {
      if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
      appendUtf8(out, *v);
    }
  }
  return out;
}

void checkQuote(std::string_view bytes) {
  const std::string q = trvx::text::quote(bytes);
  const auto back = unquote(q);
  FUZZ_CHECK(back.has_value(), show(bytes) + " quoted as " + show(q));
  FUZZ_CHECK(*back == bytes, show(bytes) + " quoted as " + show(q) + " reads " + show(*back));
}

// ---- The whole command line.

bool isDeclared(std::string_view name) {
  // Kept by hand apart from declareOptions: an option missing here makes a correct "needs an
  // argument" diagnostic for it fail the check.
  static constexpr std::string_view kNames[] = {
      "type",  "t",      "notificationtype", "hostuuid",   "serviceuuid",
      "state", "output", "ackauthor",        "ackcomment", "user-id"};
  for (const auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// True when the diagnostic is one of the four forms and fits the arguments.
bool diagnosticFits(std::string_view line, const std::vector<std::string_view>& args) {
  constexpr std::string_view kBad = "bad flag syntax: ";
  constexpr std::string_view kUndefined = "flag provided but not defined: -";
  constexpr std::string_view kNeeds = "flag needs an argument: -";
  if (line.starts_with(kBad)) {
    const std::string_view arg = line.substr(kBad.size());
    for (const auto a : args) {
      if (a == arg) return arg.size() >= 2 && arg[0] == '-';
    }
    return false;
  }
  if (line.starts_with(kUndefined)) {
    const std::string_view name = line.substr(kUndefined.size());
    return !isDeclared(name) && name != "help" && name != "h" &&
           name.find('=') == std::string_view::npos;
  }
  if (line.starts_with(kNeeds)) {
    const std::string_view name = line.substr(kNeeds.size());
    // Only the last argument can be left without a value, and it may be spelled with one dash or
    // two.
    return isDeclared(name) && !args.empty() &&
           (args.back() == "-" + std::string(name) || args.back() == "--" + std::string(name));
  }
  // invalid value %q for flag -%s: %v, with a value some argument carried.
  for (const auto a : args) {
    // A value may be a whole argument or the part after the first "=": "-state=5x" offers "5x" as
    // well as itself.
    std::vector<std::string_view> values = {a};
    if (const size_t eq = a.find('='); eq != std::string_view::npos)
      values.push_back(a.substr(eq + 1));
    for (const auto v : values) {
      for (const std::string_view name : {"state", "user-id"}) {
        for (const std::string_view reason : {trvx::cli::kParseError, trvx::cli::kOutOfRange}) {
          const std::string want = "invalid value " + trvx::text::quote(v) + " for flag -" +
                                   std::string(name) + ": " + std::string(reason);
          if (line == want) return true;
        }
      }
    }
  }
  return false;
}

void checkCommandLine(trvx::fuzz::Input& in) {
  std::vector<std::string_view> argv;
  while (!in.rest().empty() && argv.size() < 32) argv.push_back(in.field());
  for (const auto word : argv) {
    checkInteger(word);
    const size_t eq = word.find('=');
    if (eq != std::string_view::npos) checkInteger(word.substr(eq + 1));
  }
  const trvx::cli::CommandLine result = trvx::cli::parseCommandLine(argv);
  const auto* outcome = std::get_if<trvx::cli::Outcome>(&result);
  if (outcome == nullptr) return;  // parsed options: nothing more to say

  trvx::cli::Options scratch;
  trvx::cli::FlagSet flags;
  // scratch is there only so that the flags can be declared and the expected usage text built; its
  // contents are not read.
  trvx::cli::declareOptions(flags, scratch);
  const std::string usage = flags.usage(argv.empty() ? std::string_view() : argv[0]);
  if (outcome->status == trvx::cli::kExitHelp) {
    FUZZ_CHECK(outcome->text == usage, show(outcome->text));
    return;
  }
  FUZZ_CHECK(outcome->status == trvx::cli::kExitUsage, std::to_string(outcome->status));
  const std::string_view text = outcome->text;
  // Strictly longer, because a diagnostic must precede the usage text. This also keeps the size
  // subtraction below from wrapping.
  FUZZ_CHECK(text.size() > usage.size() && text.ends_with(usage), show(text));
  const std::string_view body = text.substr(0, text.size() - usage.size());
  FUZZ_CHECK(body.ends_with('\n'), show(text));
  // The first word is the program name, not an argument; with no words at all there is nothing to
  // skip.
  const std::vector<std::string_view> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  FUZZ_CHECK(diagnosticFits(body.substr(0, body.size() - 1), args), show(body));
}

}  // namespace

// Runs the three checks over the same bytes, the integer check on at most the first 64. A failed
// check aborts, so returning means all of them held.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  checkInteger(all.substr(0, 64));
  checkQuote(all);
  trvx::fuzz::Input in(data, size);
  checkCommandLine(in);
  return 0;
}
