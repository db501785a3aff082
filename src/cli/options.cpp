/*
 * Turns the argument vector into either filled option values or the text and status the run ends
 * with. parseCommandLine binds each declared name to a member of a local Options, then parse walks
 * the words, looks each name up and writes through the stored pointers. The Options object must
 * therefore stay in place until parse returns. The usage listing is built from the same table, so
 * a newly declared option shows up there as well.
 */
#include "cli/options.hpp"

#include <algorithm>

#include "cli/int_parse.hpp"
#include "text/quote.hpp"

namespace trvx::cli {

using namespace std::string_view_literals;

namespace {

// Diagnostic texts; each ends up as one line before the usage listing.
constexpr std::string_view kBadFlagSyntax = "bad flag syntax: ";
constexpr std::string_view kNotDefined = "flag provided but not defined: -";
constexpr std::string_view kNeedsArgument = "flag needs an argument: -";
constexpr std::string_view kInvalidValue = "invalid value ";
constexpr std::string_view kForFlag = " for flag -";

// Undeclared names that ask for the usage listing instead of a diagnostic.
constexpr std::string_view kHelpLong = "help";
constexpr std::string_view kHelpShort = "h";

constexpr std::string_view kTypeWordText = "string";
constexpr std::string_view kTypeWordInt = "int";

// Only sizes the reserve: a count that differs from the number of declarations costs memory or a
// reallocation, nothing else.
constexpr size_t kOptionCount = 10;  // the declarations in declareOptions

// Measures first so that the append pass needs no regrowth. The parts are copied before returning,
// so views of temporaries in the caller's expression are fine.
std::string concat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (const std::string_view p : parts) size += p.size();
  std::string out;
  out.reserve(size);
  for (const std::string_view p : parts) out.append(p);
  return out;
}

}  // namespace

void FlagSet::declareText(std::string_view name, std::string_view help, std::string* value) {
  flags_.push_back(Flag{name, help, OptionKind::kText, value, nullptr});
}

void FlagSet::declareInt(std::string_view name, std::string_view help, int64_t* value) {
  flags_.push_back(Flag{name, help, OptionKind::kInt, nullptr, value});
}

// Linear search in order of declaration, so the first of two equal names would win. The pointer
// holds only until the next declaration, which may move the vector's storage.
const FlagSet::Flag* FlagSet::find(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FlagSet::usage(std::string_view programName) const {
  std::vector<const Flag*> sorted;
  sorted.reserve(flags_.size());
  for (const Flag& f : flags_) sorted.push_back(&f);
  // string_view compares through char_traits<char>, i.e. as unsigned bytes.
  std::sort(sorted.begin(), sorted.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::string out = concat({"Usage of ", programName, ":\n"});
  for (const Flag* f : sorted) {
    const std::string_view typeWord = f->kind == OptionKind::kInt ? kTypeWordInt : kTypeWordText;
    out.append(concat({"  -", f->name, " ", typeWord, "\n    \t", f->help, "\n"}));
  }
  return out;
}

std::optional<Outcome> FlagSet::parse(std::span<const std::string_view> args,
                                      std::string_view programName) {
  const auto fail = [&](std::string diagnostic) {
    diagnostic.push_back('\n');
    diagnostic.append(usage(programName));
    return Outcome{std::move(diagnostic), kExitUsage};
  };

  while (!args.empty()) {
    const std::string_view arg = args.front();
    // The size test comes first because this line and the next steps read arg[0] and arg[1].
    if (arg.size() < 2 || arg[0] != '-') return std::nullopt;
    if (arg == "--") return std::nullopt;  // consumed; nothing after it is read

    // name cannot be empty here, since "--" has returned above, so reading name[0] is valid.
    // "---x" and "-=x" are refused as bad syntax.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name[0] == '-' || name[0] == '=') return fail(concat({kBadFlagSyntax, arg}));
    args = args.subspan(1);

    bool hasValue = false;
    std::string_view value;
    // Splits at the first "=" only: "-output=a=b" gives name "output" and value "a=b". "-output="
    // counts as having an empty value and does not take the next word.
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      hasValue = true;
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }

    const Flag* flag = find(name);
    if (flag == nullptr) {
      // Reached only when find fails, so declaring an option called "h" or "help" would take that
      // name away from the listing.
      if (name == kHelpLong || name == kHelpShort) return Outcome{usage(programName), kExitHelp};
      return fail(concat({kNotDefined, name}));
    }

    if (!hasValue) {
      if (args.empty()) return fail(concat({kNeedsArgument, name}));
      // The next word is taken whatever it looks like: "-state -1" hands "-1" to parseInteger, and
      // "-output --" stores "--".
      value = args.front();
      args = args.subspan(1);
    }

    if (flag->kind == OptionKind::kText) {
      flag->text->assign(value);
      continue;
    }
    Result<int64_t> number = parseInteger(value);
    // The target is written only after a successful read, so a rejected number leaves the earlier
    // value in place.
    if (!number.ok()) {
      return fail(concat(
          {kInvalidValue, text::quote(value), kForFlag, name, ": ", number.error().message}));
    }
    *flag->integer = number.value();
  }
  return std::nullopt;
}

void declareOptions(FlagSet& flags, Options& opts) {
  flags.declareText("type"sv, "Type of the notification: host or service"sv, &opts.msgType);
  flags.declareText("t"sv, "Short for --type"sv, &opts.msgTypeShort);
  flags.declareText("notificationtype"sv,
                    "Notification type of monitoring engine => $NOTIFICATIONTYPE$"sv,
                    &opts.notificationType);
  flags.declareText("hostuuid"sv, "Host uuid you want to send a notification => $HOSTNAME$"sv,
                    &opts.hostUuid);
  flags.declareText("serviceuuid"sv,
                    "Service uuid you want to send a notification => $SERVICEDESC$"sv,
                    &opts.serviceUuid);
  flags.declareInt("state"sv, "Current host/service state => $HOSTSTATEID$/$SERVICESTATEID$"sv,
                   &opts.state);
  flags.declareText("output"sv, "Host/service output => $HOSTOUTPUT$/$SERVICEOUTPUT$"sv,
                    &opts.output);
  flags.declareText("ackauthor"sv, "Acknowledgement author => $NOTIFICATIONAUTHOR$"sv,
                    &opts.ackAuthor);
  flags.declareText("ackcomment"sv, "Acknowledgement comment => $NOTIFICATIONCOMMENT$"sv,
                    &opts.ackComment);
  flags.declareInt("user-id"sv, "Tarvoxa User Id"sv, &opts.userId);
}

CommandLine parseCommandLine(std::span<const std::string_view> argv) {
  const std::string_view programName = argv.empty() ? std::string_view() : argv.front();
  // An empty vector has no first word to drop, and subspan(1) on it would be undefined.
  const std::span<const std::string_view> args = argv.empty() ? argv : argv.subspan(1);

  Options opts;
  FlagSet flags;
  flags.reserve(kOptionCount);
  declareOptions(flags, opts);
  if (std::optional<Outcome> end = flags.parse(args, programName)) return std::move(*end);
  return opts;
}

}  // namespace trvx::cli
