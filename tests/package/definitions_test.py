#!/usr/bin/env python3
"""Checks the engine command definitions in contrib/ against the built binary.

The declared options, their type words and their help texts come from the
binary's own usage listing (trvx-notify -h), so a definition that passes an
option the program does not declare, or a macro other than the one the
option's help text names, fails here. The forms that keep texts away from the
shell (Nagios: environment variables; Naemon: only macros it cleans between
single quotes) and the relay host and user id handling (Icinga 2) are checked
here by their shape; tests/engines runs them on the real engines.

Environment: TRVX_NOTIFY_BIN (the built binary), TRVX_SOURCE_DIR (the source
tree holding contrib/), TRVX_TARGET_EMULATOR (in a cross build).
"""
import os
import re
import subprocess
import sys
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from target_command import target_command  # noqa: E402

NOTIFY_BIN = os.environ.get("TRVX_NOTIFY_BIN", "")
SOURCE_DIR = os.environ.get("TRVX_SOURCE_DIR", "")
NAGIOS_FILE = os.path.join(SOURCE_DIR, "contrib", "nagios", "trvx-notify.cfg")
NAEMON_FILE = os.path.join(SOURCE_DIR, "contrib", "naemon", "trvx-notify.cfg")
ICINGA2_FILE = os.path.join(SOURCE_DIR, "contrib", "icinga2", "trvx-notify.conf")

KINDS = ("host", "service")

# Icinga 2 runtime macros and the Nagios macros they stand for (the names the
# help texts use). Icinga 2 names a service by its short name, which is what
# Nagios calls the service description.
ICINGA2_TO_NAGIOS = {
    "$notification.type$": "$NOTIFICATIONTYPE$",
    "$host.name$": "$HOSTNAME$",
    "$service.name$": "$SERVICEDESC$",
    "$host.state_id$": "$HOSTSTATEID$",
    "$service.state_id$": "$SERVICESTATEID$",
    "$host.output$": "$HOSTOUTPUT$",
    "$service.output$": "$SERVICEOUTPUT$",
    "$notification.author$": "$NOTIFICATIONAUTHOR$",
    "$notification.comment$": "$NOTIFICATIONCOMMENT$",
}

# Options that name the kind of notification rather than take a macro.
TYPE_OPTIONS = ("type", "t")
USER_ID_OPTION = "user-id"


# ---- what the binary declares ----


class Option:
    def __init__(self, name, type_word, help_text):
        self.name = name
        self.type_word = type_word
        self.help = help_text

    def macro_for(self, kind):
        """The macro the help text names for a host or service notification,
        or None when it names none. "$HOST...$/$SERVICE...$" splits by kind;
        a single macro serves both kinds."""
        pair = re.search(r"(\$[A-Z_]+\$)/(\$[A-Z_]+\$)", self.help)
        if pair:
            return pair.group(1) if kind == "host" else pair.group(2)
        single = re.findall(r"\$[A-Z_]+\$", self.help)
        return single[0] if single else None

    def applies_to(self, kind):
        """A single $SERVICE...$ macro only exists in service notifications."""
        macro = self.macro_for(kind)
        if macro is None:
            return False
        return not (kind == "host" and macro.startswith("$SERVICE"))


def declared_options(binary):
    """Reads the usage listing: a header line, then per option
    "  -NAME TYPE" and "    \\tHELP"."""
    run = subprocess.run(target_command(binary, "-h"), capture_output=True, timeout=30)
    if run.returncode != 0 or run.stdout:
        raise AssertionError(f"{binary} -h: status {run.returncode}, stdout {run.stdout!r}")
    lines = run.stderr.decode().split("\n")
    if not lines[0].startswith("Usage of ") or lines[-1] != "":
        raise AssertionError(f"unexpected usage listing: {run.stderr!r}")
    body = lines[1:-1]
    if len(body) % 2 != 0:
        raise AssertionError(f"usage entries are not line pairs: {body!r}")
    options = {}
    for first, second in zip(body[0::2], body[1::2]):
        m = re.fullmatch(r"  -(\S+) (string|int)", first)
        if not m or not second.startswith("    \t"):
            raise AssertionError(f"unexpected usage entry: {first!r} {second!r}")
        options[m.group(1)] = Option(m.group(1), m.group(2), second[len("    \t"):])
    return options


# ---- checking one command line, engine-neutral ----


def check_command(kind, pairs, options, user_id_ok):
    """pairs: (option as written, value as Nagios-style macro or literal).
    Returns a list of problems; empty when the command is right."""
    problems = []
    seen = set()
    for written, value in pairs:
        m = re.fullmatch(r"--?([^-=][^=]*)", written)
        if not m:
            problems.append(f"{kind}: {written!r} is not an option")
            continue
        name = m.group(1)
        if name not in options:
            problems.append(f"{kind}: option -{name} is not declared by the program")
            continue
        if name in seen:
            problems.append(f"{kind}: option -{name} is passed twice")
        seen.add(name)
        option = options[name]
        if name in TYPE_OPTIONS:
            if value != kind:
                problems.append(f"{kind}: -{name} gets {value!r}, expected {kind!r}")
        elif name == USER_ID_OPTION:
            if not user_id_ok(value):
                problems.append(f"{kind}: -{name} gets {value!r}, not the user's Tarvoxa id")
        else:
            expected = option.macro_for(kind)
            if expected is None or not option.applies_to(kind):
                problems.append(f"{kind}: -{name} has no macro for a {kind} notification")
            elif value != expected:
                problems.append(
                    f"{kind}: -{name} gets {value!r}, its help text names {expected!r}")
    for name, option in options.items():
        if option.applies_to(kind) and name not in seen:
            problems.append(f"{kind}: -{name} ({option.macro_for(kind)}) is not passed")
    if USER_ID_OPTION not in seen:
        problems.append(f"{kind}: -{USER_ID_OPTION} is not passed")
    if not seen.intersection(TYPE_OPTIONS):
        problems.append(f"{kind}: neither -type nor -t is passed")
    return problems


# ---- Nagios Core / Naemon ----

# The recommended commands read each macro from the environment variable the
# engine sets for it (NAGIOS_ and the macro's name), as one double-quoted
# word: "$$NAGIOS_HOSTOUTPUT", where $$ is the engine's way of writing a $.
# One of them carries the guard "$${NAGIOS_X?message}", by which the shell
# stops the command when the variables are missing. The fallback commands
# (suffix -quoted) paste each macro between single quotes.
ENV_WORD = re.compile(r'"\$\$(?:NAGIOS_(\w+)|\{NAGIOS_(\w+)\?([^"$`\\}]*)\})"')
QUOTED_WORD = re.compile(r"'(\$[A-Z0-9_]+\$)'")
ENV_MACRO_SETTING = "enable_environment_macros=1"


def nagios_objects(text):
    """define TYPE { directive value ... } blocks as (type, {directive: value}).
    '#' starts a comment line; an unescaped ';' starts a comment too, which
    would cut a command line short, so it is reported as a value."""
    objects = []
    for m in re.finditer(r"^\s*define\s+(\w+)\s*\{(.*?)^\s*\}", text, re.S | re.M):
        directives = {}
        for line in m.group(2).split("\n"):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, _, value = re.sub(r"\s+", " ", line, count=1).partition(" ")
            directives[name] = value.strip()
        objects.append((m.group(1), directives))
    return objects


def nagios_words(line):
    """The command line split as the shell would, each quoted word whole."""
    return re.findall(r'"[^"]*"|\'[^\']*\'|[^\s"\']+', line)


def nagios_value(kind, word, from_environment, guards):
    """The macro (or literal) a word passes, or a problem text."""
    if from_environment:
        m = ENV_WORD.fullmatch(word)
        if m:
            if m.group(2):
                guards.append((m.group(2), m.group(3)))
            return "$" + (m.group(1) or m.group(2)) + "$", None
        if "$" in word:
            return None, f"{kind}: {word} is not one double-quoted $$NAGIOS_ variable"
    else:
        m = QUOTED_WORD.fullmatch(word)
        if m:
            return m.group(1), None
        if "$" in word:
            return None, f"{kind}: macro {word} is not single-quoted alone"
    return word, None


def option_words(kind, line):
    """(option, value) word pairs after $USER1$/trvx-notify, and the problems
    that keep a Nagios or Naemon command line from being read so."""
    if re.search(r"(?<!\\);", line):
        return [], [f"{kind}: ';' starts a comment in a Nagios command line"]
    words = nagios_words(line)
    if not words or words[0] != "$USER1$/trvx-notify":
        return [], [f"{kind}: the command is not $USER1$/trvx-notify"]
    words = words[1:]
    if len(words) % 2 != 0:
        return [], [f"{kind}: an option has no value: {words!r}"]
    return list(zip(words[0::2], words[1::2])), []


def nagios_command_problems(kind, line, options, user_macros, from_environment):
    word_pairs, problems = option_words(kind, line)
    if problems:
        return problems
    pairs, guards = [], []
    for written, word in word_pairs:
        value, problem = nagios_value(kind, word, from_environment, guards)
        if problem:
            problems.append(problem)
        else:
            pairs.append((written, value))
    problems += check_command(kind, pairs, options, lambda v: v in user_macros)
    if from_environment and not any(ENV_MACRO_SETTING in message for _, message in guards):
        problems.append(f"{kind}: nothing stops the command without {ENV_MACRO_SETTING}")
    return problems


def commands_and_contacts(text):
    """The command lines by name, the contacts, the macros of the contacts'
    positive user ids, and the problems found on the way."""
    problems = []
    objects = nagios_objects(text)
    commands = {d.get("command_name"): d.get("command_line", "") for t, d in objects
                if t == "command"}
    contacts = [d for t, d in objects if t == "contact"]

    # Custom contact variables become $_CONTACT<NAME>$ macros (upper case).
    user_macros = set()
    for contact in contacts:
        for name, value in contact.items():
            if name.startswith("_") and re.fullmatch(r"[1-9][0-9]*", value):
                user_macros.add("$_CONTACT" + name[1:].upper() + "$")
    if not user_macros:
        problems.append("no contact defines a positive Tarvoxa user id")
    return commands, contacts, user_macros, problems


def nagios_problems(text, options):
    commands, contacts, user_macros, problems = commands_and_contacts(text)
    for kind in KINDS:
        for suffix, from_environment in (("", True), ("-quoted", False)):
            command_name = f"notify-{kind}-by-trvx{suffix}"
            line = commands.get(command_name)
            if line is None:
                problems.append(f"command {command_name} is missing")
                continue
            problems += [f"{command_name}: {p}" for p in nagios_command_problems(
                kind, line, options, user_macros, from_environment)]
        command_name = f"notify-{kind}-by-trvx"
        if not any(command_name in c.get(f"{kind}_notification_commands", "").split(",")
                   for c in contacts):
            problems.append(f"no contact uses {command_name}")
    return problems


# ---- Naemon ----

# The macros Naemon cleans of illegal_macro_output_chars (and of control
# characters) before it pastes them into a notification command line
# (src/naemon/macros.c, init_macros). Naemon escapes nothing, so only these
# may carry text of a plugin or a person between quotes.
NAEMON_CLEANED = {
    "$HOSTOUTPUT$", "$LONGHOSTOUTPUT$", "$HOSTPERFDATA$", "$HOSTACKAUTHOR$", "$HOSTACKCOMMENT$",
    "$SERVICEOUTPUT$", "$LONGSERVICEOUTPUT$", "$SERVICEPERFDATA$", "$SERVICEACKAUTHOR$",
    "$SERVICEACKCOMMENT$", "$HOSTCHECKCOMMAND$", "$SERVICECHECKCOMMAND$", "$HOSTNOTES$",
    "$SERVICENOTES$", "$HOSTGROUPNOTES$", "$SERVICEGROUPNOTES$",
}
# Macros that are not cleaned but hold no such text: Naemon's own words and
# numbers, and object names of the configuration (which Naemon checks
# against illegal_object_name_chars). The contact's user id joins them.
NAEMON_NO_TEXT = {"$NOTIFICATIONTYPE$", "$HOSTNAME$", "$SERVICEDESC$", "$HOSTSTATEID$",
                  "$SERVICESTATEID$"}
# The help texts name $NOTIFICATIONAUTHOR$ and $NOTIFICATIONCOMMENT$, which
# Naemon does not clean; the acknowledgement macros hold the same text in an
# acknowledgement, and are cleaned.
NAEMON_STANDS_FOR = {
    ("host", "$HOSTACKAUTHOR$"): "$NOTIFICATIONAUTHOR$",
    ("host", "$HOSTACKCOMMENT$"): "$NOTIFICATIONCOMMENT$",
    ("service", "$SERVICEACKAUTHOR$"): "$NOTIFICATIONAUTHOR$",
    ("service", "$SERVICEACKCOMMENT$"): "$NOTIFICATIONCOMMENT$",
}
# The notification options that take every type: problems, recoveries,
# flapping, downtime (acknowledgements and custom notifications need none).
EVERY_TYPE = {"host": {"d", "u", "r", "f", "s"}, "service": {"w", "u", "c", "r", "f", "s"}}


def naemon_value(kind, word, user_macros):
    """The macro (as the help texts name it) or literal a word passes, or a
    problem text."""
    m = QUOTED_WORD.fullmatch(word)
    if not m:
        if "$" in word:
            return None, f"{kind}: macro {word} is not single-quoted alone"
        return word, None
    macro = m.group(1)
    if macro not in NAEMON_CLEANED | NAEMON_NO_TEXT | user_macros:
        return None, f"{kind}: {macro} is not cleaned by Naemon, so it may end the quoting"
    return NAEMON_STANDS_FOR.get((kind, macro), macro), None


def naemon_problems(text, options):
    commands, contacts, user_macros, problems = commands_and_contacts(text)
    for kind in KINDS:
        command_name = f"notify-{kind}-by-trvx"
        line = commands.get(command_name)
        if line is None:
            problems.append(f"command {command_name} is missing")
            continue
        word_pairs, found = option_words(kind, line)
        pairs = []
        for written, word in word_pairs:
            value, problem = naemon_value(kind, word, user_macros)
            if problem:
                found.append(problem)
            else:
                pairs.append((written, value))
        found += check_command(kind, pairs, options, lambda v: v in user_macros)
        problems += [f"{command_name}: {p}" for p in found]
        users = [c for c in contacts
                 if command_name in c.get(f"{kind}_notification_commands", "").split(",")]
        if not users:
            problems.append(f"no contact uses {command_name}")
        for contact in users:
            taken = set(contact.get(f"{kind}_notification_options", "").split(","))
            if not EVERY_TYPE[kind] <= taken:
                problems.append(f"contact {contact.get('contact_name')} does not take every "
                                f"{kind} notification type: {sorted(EVERY_TYPE[kind] - taken)}")
    return problems


# ---- Icinga 2 ----


class IcingaParser:
    """Reads the subset of the Icinga 2 language the definitions use: objects,
    templates and apply rules whose bodies are imports and assignments (=, +=)
    of strings, numbers, names, '+' expressions, arrays, dictionaries and
    functions ({{ ... }}, kept as their text). Enough to read them, not to
    validate them (icinga2 daemon -C does that)."""

    TOKEN = re.compile(r"""
        (?P<space>\s+|/\*.*?\*/|//[^\n]*|\#[^\n]*)
      | (?P<function>\{\{.*?\}\})
      | (?P<string>"(?:[^"\\\n]|\\.)*")
      | (?P<number>-?\d+(?:\.\d+)?)
      | (?P<word>[A-Za-z_][A-Za-z0-9_.]*)
      | (?P<op>==|!=|&&|\|\||\+=|[{}\[\]=+,;()!<>])
    """, re.S | re.X)

    def __init__(self, text):
        self.tokens = []
        pos = 0
        while pos < len(text):
            m = self.TOKEN.match(text, pos)
            if not m:
                raise ValueError(f"cannot read Icinga 2 text at {text[pos:pos + 30]!r}")
            pos = m.end()
            if m.lastgroup != "space":
                self.tokens.append((m.lastgroup, m.group()))
        self.at = 0

    def peek(self):
        return self.tokens[self.at] if self.at < len(self.tokens) else (None, None)

    def take(self, expected=None):
        token = self.peek()
        if token[0] is None or (expected is not None and token[1] != expected):
            raise ValueError(f"expected {expected!r}, found {token[1]!r}")
        self.at += 1
        return token

    def value(self):
        """A value up to the end of its expression; '+' joins into a list."""
        parts = [self.atom()]
        while self.peek()[1] in ("+", "==", "!=", "&&", "||"):
            self.take()
            parts.append(self.atom())
        return parts[0] if len(parts) == 1 else ("expr", parts)

    def atom(self):
        kind, text = self.peek()
        if text == "{":
            return self.block()
        if text == "[":
            self.take("[")
            items = []
            while self.peek()[1] != "]":
                items.append(self.value())
                if self.peek()[1] == ",":
                    self.take(",")
            self.take("]")
            return items
        self.take()
        if kind == "string":
            return bytes(text[1:-1], "utf-8").decode("unicode_escape")
        if kind == "number":
            return int(text)
        if kind == "function":
            return ("function", text[2:-2])
        return ("name", text)

    def block(self):
        """{ key = value ... } as a dict; dotted keys (vars.x) stay dotted.
        'key += value' is kept under ("+=", key), imports under "import"."""
        self.take("{")
        result = {}
        while self.peek()[1] != "}":
            kind, key = self.take()
            if kind == "string":
                key = key[1:-1]
            if key == "assign" or key == "ignore":  # assign where <expr>
                self.take("where")
                result.setdefault(key, []).append(self.value())
                continue
            if key == "import":
                result.setdefault("import", []).append(self.value())
                continue
            if self.peek()[1] == "+=":
                self.take("+=")
                key = ("+=", key)
            else:
                self.take("=")
            result[key] = self.value()
            if self.peek()[1] == ";":
                self.take(";")
        self.take("}")
        return result

    def objects(self):
        """(keyword, type, name, body) for each object and apply rule."""
        found = []
        while self.peek()[0] is not None:
            _, keyword = self.take()
            if keyword in ("object", "template"):
                _, type_name = self.take()
                _, name = self.take()
                found.append((keyword, type_name, name[1:-1], self.block()))
            elif keyword == "apply":
                _, type_name = self.take()
                _, name = self.take()
                self.take("to")
                _, target = self.take()
                found.append(("apply", type_name, name[1:-1], self.block()))
            else:
                raise ValueError(f"unexpected {keyword!r} at the top level")
        return found


# The command: trvx-notify through env, which sets TRVX_ADDRESS from the
# command's vars.trvx_address in place of any TRVX_ADDRESS of Icinga 2's own
# environment (the env attribute would come after it and lose).
ICINGA2_COMMAND = ["/usr/bin/env", "TRVX_ADDRESS=$trvx_address$",
                   ("expr", [("name", "PluginDir"), "/trvx-notify"])]


def icinga2_merged(body, templates):
    """An object's body with its imported templates' attributes under it and
    'arguments += {...}' added to the imported arguments."""
    merged = {}
    for imported in body.get("import", []):
        merged.update(icinga2_merged(templates.get(imported, {}), templates))
    for key, value in body.items():
        if key == "import":
            continue
        if isinstance(key, tuple):
            merged[key[1]] = dict(merged.get(key[1], {}), **value)
        else:
            merged[key] = value
    return merged


def icinga2_problems(text, options):
    problems = []
    objects = IcingaParser(text).objects()
    templates = {name: body for kw, t, name, body in objects
                 if kw == "template" and t == "NotificationCommand"}
    commands = {name: icinga2_merged(body, templates) for kw, t, name, body in objects
                if kw == "object" and t == "NotificationCommand"}
    users = {name: body for kw, t, name, body in objects if kw == "object" and t == "User"}
    rules = [body for kw, t, name, body in objects if kw == "apply" and t == "Notification"]

    def user_id_ok(value):
        """A function that takes the id from a user's custom variable that an
        example user sets to a positive number, and throws when it is missing."""
        if not (isinstance(value, tuple) and value[0] == "function"):
            return False
        m = re.search(r'macro\("\$user\.vars\.(\w+)\$"\)', value[1])
        return bool(m) and re.search(r"\bthrow\b.*vars\." + m.group(1), value[1]) and any(
            isinstance(u.get("vars." + m.group(1)), int) and u["vars." + m.group(1)] > 0
            for u in users.values())

    kinds_seen = []
    for name, body in commands.items():
        if body.get("command") != ICINGA2_COMMAND:
            problems.append(f"{name}: command is not {ICINGA2_COMMAND}")
        address = body.get("vars.trvx_address")
        if not isinstance(address, str) or not address or "$" in address:
            problems.append(f"{name}: vars.trvx_address is not a relay host")
        arguments = body.get("arguments")
        if not isinstance(arguments, dict):
            problems.append(f"{name}: no arguments block")
            continue
        pairs = []
        kind = None
        for written, setting in arguments.items():
            value = setting.get("value") if isinstance(setting, dict) else setting
            if not isinstance(value, str):
                problems.append(f"{name}: {written} has no text value")
                continue
            # "$trvx_x$" refers to the command's own vars.trvx_x.
            ref = re.fullmatch(r"\$(\w+)\$", value)
            if ref and ("vars." + ref.group(1)) in body:
                value = body["vars." + ref.group(1)]
            if written.lstrip("-") in TYPE_OPTIONS:
                kind = value
            if written.lstrip("-") == USER_ID_OPTION:
                if not (isinstance(setting, dict) and setting.get("required") == ("name", "true")):
                    problems.append(f"{name}: {written} is not marked required")
            elif not isinstance(value, str):
                problems.append(f"{name}: {written} gets no text")
                continue
            # A macro must be an Icinga 2 runtime macro from the table; a
            # Nagios-style $HOSTNAME$ would be read as a missing variable.
            elif "$" in value:
                value = ICINGA2_TO_NAGIOS.get(value, "(not an Icinga 2 runtime macro) " + value)
            pairs.append((written, value))
        if kind not in KINDS:
            problems.append(f"{name}: --type is not host or service")
            continue
        kinds_seen.append(kind)
        problems += check_command(kind, pairs, options, user_id_ok)
        if not any(r.get("command") == name and r.get("users") for r in rules):
            problems.append(f"no Notification rule uses {name} with users")
    if sorted(kinds_seen) != sorted(KINDS):
        problems.append(f"expected one host and one service command, found {kinds_seen}")
    return problems


# ---- the tests ----


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


class Definitions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.options = declared_options(NOTIFY_BIN)
        cls.nagios = read(NAGIOS_FILE)
        cls.naemon = read(NAEMON_FILE)
        cls.icinga2 = read(ICINGA2_FILE)

    def test_usage_listing_is_read(self):
        # The checks below lean on these; make sure the listing was understood.
        self.assertIn("hostuuid", self.options)
        self.assertEqual(self.options["hostuuid"].macro_for("service"), "$HOSTNAME$")
        self.assertEqual(self.options["state"].macro_for("host"), "$HOSTSTATEID$")
        self.assertEqual(self.options["state"].macro_for("service"), "$SERVICESTATEID$")
        self.assertFalse(self.options["serviceuuid"].applies_to("host"))
        self.assertEqual(self.options[USER_ID_OPTION].type_word, "int")

    def test_nagios_definitions_match_the_program(self):
        self.assertEqual(nagios_problems(self.nagios, self.options), [])

    def test_naemon_definitions_match_the_program(self):
        self.assertEqual(naemon_problems(self.naemon, self.options), [])

    def test_icinga2_definitions_match_the_program(self):
        self.assertEqual(icinga2_problems(self.icinga2, self.options), [])

    def test_every_icinga2_macro_used_is_in_the_table(self):
        used = set(re.findall(r'"(\$(?:host|service|notification)\.[a-z_.]+\$)"', self.icinga2))
        self.assertTrue(used)
        self.assertEqual(used - set(ICINGA2_TO_NAGIOS), set())

    # Faults the checks must catch, made by editing the real files.
    NAGIOS_FAULTS = [
        ("swapped macro", '--hostuuid "$$NAGIOS_HOSTNAME"', '--hostuuid "$$NAGIOS_HOSTADDRESS"',
         "its help text names '$HOSTNAME$'"),
        ("service macro in host command", '--state "$$NAGIOS_HOSTSTATEID"',
         '--state "$$NAGIOS_SERVICESTATEID"', "its help text names '$HOSTSTATEID$'"),
        ("undeclared option", "--ackauthor", "--author", "-author is not declared"),
        ("variable not in double quotes", '--output "$$NAGIOS_SERVICEOUTPUT"',
         "--output $$NAGIOS_SERVICEOUTPUT", "is not one double-quoted $$NAGIOS_ variable"),
        ("macro pasted into the command", '--output "$$NAGIOS_HOSTOUTPUT"',
         "--output '$HOSTOUTPUT$'", "is not one double-quoted $$NAGIOS_ variable"),
        ("a single $", '--output "$$NAGIOS_HOSTOUTPUT"', '--output "$NAGIOS_HOSTOUTPUT"',
         "is not one double-quoted $$NAGIOS_ variable"),
        ("no guard", '"$${NAGIOS_NOTIFICATIONTYPE?set enable_environment_macros=1}"',
         '"$$NAGIOS_NOTIFICATIONTYPE"', "nothing stops the command without"),
        ("fallback macro unquoted", "--output '$SERVICEOUTPUT$'", "--output $SERVICEOUTPUT$",
         "is not single-quoted alone"),
        ("missing option", ' --ackcomment "$$NAGIOS_NOTIFICATIONCOMMENT"', "",
         "-ackcomment ($NOTIFICATIONCOMMENT$) is not passed"),
        ("wrong user variable", "$$NAGIOS__CONTACTTARVOXA_USER_ID", "$$NAGIOS__CONTACTPAGER",
         "not the user's Tarvoxa id"),
        ("wrong user macro in fallback", "'$_CONTACTTARVOXA_USER_ID$'", "'$_CONTACTPAGER$'",
         "not the user's Tarvoxa id"),
        ("wrong type", "--type service", "--type host", "expected 'service'"),
        ("semicolon", "--type host", "--type host;", "';' starts a comment"),
        ("contact on the fallback", "host_notification_commands      notify-host-by-trvx\n",
         "host_notification_commands      notify-host-by-trvx-quoted\n",
         "no contact uses notify-host-by-trvx"),
    ]
    NAEMON_FAULTS = [
        ("uncleaned comment", "'$HOSTACKCOMMENT$'", "'$NOTIFICATIONCOMMENT$'",
         "$NOTIFICATIONCOMMENT$ is not cleaned by Naemon"),
        ("uncleaned author", "'$SERVICEACKAUTHOR$'", "'$NOTIFICATIONAUTHOR$'",
         "$NOTIFICATIONAUTHOR$ is not cleaned by Naemon"),
        ("environment variable", "'$SERVICEOUTPUT$'", '"$$NAGIOS_SERVICEOUTPUT"',
         "is not single-quoted alone"),
        ("double quotes", "'$HOSTOUTPUT$'", '"$HOSTOUTPUT$"', "is not single-quoted alone"),
        ("unquoted", "'$SERVICEOUTPUT$'", "$SERVICEOUTPUT$", "is not single-quoted alone"),
        ("swapped cleaned macro", "--output '$HOSTOUTPUT$'", "--output '$LONGHOSTOUTPUT$'",
         "its help text names '$HOSTOUTPUT$'"),
        ("host macro in service command", "--ackcomment '$SERVICEACKCOMMENT$'",
         "--ackcomment '$HOSTACKCOMMENT$'", "its help text names '$NOTIFICATIONCOMMENT$'"),
        ("missing option", " --ackcomment '$HOSTACKCOMMENT$'", "",
         "-ackcomment ($NOTIFICATIONCOMMENT$) is not passed"),
        ("wrong user macro", "'$_CONTACTTARVOXA_USER_ID$'", "'$_CONTACTPAGER$'",
         "is not cleaned by Naemon"),
        ("semicolon", "--type service", "--type service;", "';' starts a comment"),
        ("contact without flapping", "d,u,r,f,s", "d,u,r,s",
         "does not take every host notification type: ['f']"),
    ]
    ICINGA2_FAULTS = [
        ("swapped macro", 'vars.trvx_output = "$service.output$"',
         'vars.trvx_output = "$host.output$"', "its help text names '$SERVICEOUTPUT$'"),
        ("undeclared option", '"--ackcomment"', '"--comment"', "-comment is not declared"),
        ("missing option", '    "--serviceuuid" = "$trvx_serviceuuid$"\n', "",
         "-serviceuuid ($SERVICEDESC$) is not passed"),
        ("Nagios macro", 'vars.trvx_hostuuid = "$host.name$"',
         'vars.trvx_hostuuid = "$HOSTNAME$"', "not an Icinga 2 runtime macro"),
        ("user id not required", "required = true", "required = false", "is not marked required"),
        ("unknown user variable", "$user.vars.tarvoxa_user_id$", "$user.vars.pager$",
         "not the user's Tarvoxa id"),
        ("missing id not stopped",
         'throw "user \'" + macro("$user.name$") + "\' has no vars.tarvoxa_user_id"',
         'return ""', "not the user's Tarvoxa id"),
        ("user id as a plain macro", 'value = "$trvx_user_id$"',
         'value = "$user.vars.tarvoxa_user_id$"', "not the user's Tarvoxa id"),
        ("relay host from Icinga's environment",
         '[ "/usr/bin/env", "TRVX_ADDRESS=$trvx_address$", PluginDir + "/trvx-notify" ]',
         '[ PluginDir + "/trvx-notify" ]', "command is not"),
        ("no relay host", 'vars.trvx_address = "127.0.0.1"', 'vars.trvx_address = ""',
         "vars.trvx_address is not a relay host"),
    ]

    def test_the_checks_catch_broken_definitions(self):
        for engine, text, problems_of, faults in [
                ("nagios", self.nagios, nagios_problems, self.NAGIOS_FAULTS),
                ("naemon", self.naemon, naemon_problems, self.NAEMON_FAULTS),
                ("icinga2", self.icinga2, icinga2_problems, self.ICINGA2_FAULTS)]:
            for name, old, new, expected in faults:
                with self.subTest(engine=engine, fault=name):
                    self.assertIn(old, text)
                    problems = problems_of(text.replace(old, new), self.options)
                    self.assertTrue(any(expected in p for p in problems), problems)


if __name__ == "__main__":
    unittest.main(verbosity=2)
