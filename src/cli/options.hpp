// The sender's command line: a small flag set (options declared with name,
// kind and help text; one or two leading dashes; values attached with "=" or
// given as the next argument) and the ten options of the sender. Sans-I/O:
// parsing returns either the values or what the run must write and exit with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trvx::cli {

// The refusal written when user-id is missing or not positive (exit status 1).
inline constexpr std::string_view kUserIdRequired = "user-id is required and must be > 0\n";

inline constexpr int kExitHelp = 0;
inline constexpr int kExitUserId = 1;
inline constexpr int kExitUsage = 2;

// How a run that stops during parsing ends: the bytes for standard error,
// written in one piece, and the exit status.
struct Outcome {
  std::string text;
  int status = 0;

  bool operator==(const Outcome&) const = default;
};

enum class OptionKind { kText, kInt };

// A set of declared options. It does not own the value storage: each
// declaration names a place that must outlive the parse.
class FlagSet {
 public:
  // name and help must outlive the set (string literals in practice).
  void declareText(std::string_view name, std::string_view help, std::string* value);
  void declareInt(std::string_view name, std::string_view help, int64_t* value);
  // Room for count declarations, so declaring them allocates once.
  void reserve(size_t count) { flags_.reserve(count); }

  // "Usage of <programName>:\n" and two lines per option, sorted by name bytes.
  std::string usage(std::string_view programName) const;

  // Parses args (the words after the program name) until a loose word, a lone
  // "-", an empty argument, "--" (consumed) or the end; later words are
  // ignored. Returns nothing when parsing stopped normally, with the declared
  // values set; otherwise how the run ends (help: status 0; a malformed
  // command line: diagnostic line and usage, status 2). Values stored before a
  // fault stay stored; the caller drops them with the run.
  std::optional<Outcome> parse(std::span<const std::string_view> args,
                               std::string_view programName);

 private:
  struct Flag {
    std::string_view name;
    std::string_view help;
    OptionKind kind;
    std::string* text;  // set for kText
    int64_t* integer;   // set for kInt
  };

  const Flag* find(std::string_view name) const;

  std::vector<Flag> flags_;  // in order of declaration
};

// The option values the rest of the run works from. Defaults are the zero of
// each kind. The explicit {} keep g++ 12 quiet about designated initializers
// that leave members out.
struct Options {
  std::string msgType{};           // -type
  std::string msgTypeShort{};      // -t
  std::string notificationType{};  // -notificationtype
  std::string hostUuid{};          // -hostuuid
  std::string serviceUuid{};       // -serviceuuid
  int64_t state = 0;               // -state
  std::string output{};            // -output
  std::string ackAuthor{};         // -ackauthor
  std::string ackComment{};        // -ackcomment
  int64_t userId = 0;              // -user-id

  // -type wins over -t when it is non-empty; may be empty.
  std::string finalType() const { return msgType.empty() ? msgTypeShort : msgType; }

  bool operator==(const Options&) const = default;
};

// Declares the ten options of the sender on flags, bound to opts, in their
// order of declaration.
void declareOptions(FlagSet& flags, Options& opts);

// Reads the whole argument vector (argv[0] is the program name; an empty
// vector is read as an empty name and no arguments). Holds either the parsed
// options or the Outcome the run must end with.
using CommandLine = std::variant<Options, Outcome>;
CommandLine parseCommandLine(std::span<const std::string_view> argv);

}  // namespace trvx::cli
