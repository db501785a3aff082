#!/usr/bin/env python3
"""Checks the manual pages and the README against the built binaries.

The manual pages must format without a single groff warning. Every option the
binary's usage listing declares must be documented with its type word and
help text, and each fixed output form the documents show must be what the
binary actually prints: each case below runs the binary (against a scripted
relay on this test's own loopback addresses where a relay is needed) and
checks that the fragment is in its output and in the documents. The stand-in
relay's page documents exactly the options its --help lists. README's
engine sections must agree with the definitions in contrib/, and its
configuration examples must be the ones the engine tests run. Every link of
README resolves both in the source tree and beside the installed README, and
every path it or the manual page names exists where it says: in the source
tree, or among the files the packages install (cmake --install of the build
tree with the prefix /usr, into a scratch directory).

Environment: TRVX_NOTIFY_BIN (the built binary), TRVX_RELAY_STUB_BIN (the
built stand-in relay, if any), TRVX_SOURCE_DIR (the source tree),
TRVX_BUILD_DIR (the build tree), TRVX_CMAKE (cmake), TRVX_PLUGIN_DIR (the
plugin directory the build installs to), TRVX_TARGET_EMULATOR (in a cross
build). Loopback addresses:
127.77.40.1-127.77.40.9 (see tests/e2e/ADDRESSES.md). Run inside
tests/e2e/isolated-net: the case that looks up a made-up host name runs only
where no interface but loopback exists.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
from target_command import target_command  # noqa: E402

NOTIFY_BIN = os.environ.get("TRVX_NOTIFY_BIN", "")
RELAY_STUB_BIN = os.environ.get("TRVX_RELAY_STUB_BIN", "")
SOURCE_DIR = os.environ.get("TRVX_SOURCE_DIR", "")
MANPAGE = os.path.join(SOURCE_DIR, "docs", "trvx-notify.1")
STUB_MANPAGE = os.path.join(SOURCE_DIR, "docs", "trvx-relay-stub.1")
README = os.path.join(SOURCE_DIR, "README.md")
CLIENT_HEADER = os.path.join(SOURCE_DIR, "src", "http", "client.hpp")
NAGIOS_DEFINITIONS = os.path.join(SOURCE_DIR, "contrib", "nagios", "trvx-notify.cfg")
ICINGA2_DEFINITIONS = os.path.join(SOURCE_DIR, "contrib", "icinga2", "trvx-notify.conf")
NAEMON_DEFINITIONS = os.path.join(SOURCE_DIR, "contrib", "naemon", "trvx-notify.cfg")
ENGINE_TESTS = os.path.join(SOURCE_DIR, "tests", "engines")
BUILD_DIR = os.environ.get("TRVX_BUILD_DIR", "")
CMAKE = os.environ.get("TRVX_CMAKE", "cmake")
PLUGIN_DIR = os.environ.get("TRVX_PLUGIN_DIR", "lib/nagios/plugins")
# Where the packages put README.md; its relative links are read from there.
INSTALLED_README_DIR = "/usr/share/doc/trvx-notify"

sys.path.insert(0, ENGINE_TESTS)
import readme_examples  # noqa: E402

RELAY_PORT = 8083
RUN_TIMEOUT = 30  # seconds; far above the program's own 10-second limit


def run_notify(args, env=None):
    """Runs the binary with an otherwise empty environment."""
    return subprocess.run(target_command(NOTIFY_BIN, *args), env=env or {}, capture_output=True,
                          timeout=RUN_TIMEOUT)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def squeeze(text):
    return re.sub(r"\s+", " ", text)


def rendered_manpage(page=MANPAGE):
    """The page as plain text on very long lines, without hyphenation, so
    that phrases can be searched for."""
    run = subprocess.run(["groff", "-man", "-Tascii", "-rLL=2000n", "-rHY=0", "-P-cbou",
                          page], capture_output=True, timeout=RUN_TIMEOUT)
    if run.returncode != 0:
        raise AssertionError(run.stderr.decode())
    return squeeze(run.stdout.decode("ascii", "replace"))


def usage_entries():
    """(name, type word, help text) from the binary's usage listing."""
    run = run_notify(["-h"])
    if run.returncode != 0:
        raise AssertionError(f"-h: status {run.returncode}")
    entries = re.findall(r"^  -(\S+) (string|int)\n    \t(.*)$", run.stderr.decode(), re.M)
    if len(entries) * 2 + 1 != run.stderr.decode().count("\n"):
        raise AssertionError(f"usage listing not understood: {run.stderr!r}")
    return entries


class OneShotRelay:
    """Accepts one connection on ADDRESS:8083, reads the request head and
    body (kept in `body`), sends `reply` (nothing, if it is empty) and
    closes."""

    def __init__(self, address, reply):
        self.body = None
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, RELAY_PORT))
        self.sock.listen(1)
        self.sock.settimeout(RUN_TIMEOUT)
        self.reply = reply
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(RUN_TIMEOUT)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            length = int(re.search(rb"(?i)\r\ncontent-length: *(\d+)", head).group(1))
            while len(body) < length:
                body += conn.recv(65536)
            self.body = body
            conn.sendall(self.reply)

    def close(self):
        self.thread.join(RUN_TIMEOUT)
        self.sock.close()


# name, argv, environment, relay reply (or None), exit status,
# fragments that the output and the documents share, also in the README?
CASES = [
    ("help", ["-h"], {}, None, 0, ["Usage of "], False),
    ("bad flag syntax", ["---x"], {}, None, 2, ["bad flag syntax: "], True),
    ("undeclared option", ["-nosuch"], {}, None, 2, ["flag provided but not defined: -"], True),
    ("option without value", ["-state"], {}, None, 2, ["flag needs an argument: -"], True),
    ("bad integer", ["-state", "x"], {}, None, 2,
     ['invalid value "', '" for flag -', ": parse error"], True),
    ("integer out of range", ["-state", "9223372036854775808"], {}, None, 2,
     [": value out of range"], False),
    ("no user id", [], {}, None, 1, ["user-id is required and must be > 0"], True),
    ("nothing listens", ["-user-id", "7"], {"TRVX_ADDRESS": "127.77.40.1"}, None, 1,
     ['HTTP request failed: Post "http://', ': connect: connection refused'], True),
    ("space in the relay host", ["-user-id", "7"], {"TRVX_ADDRESS": "relay host"}, None, 1,
     ['HTTP request failed: parse "http://relay host:8083/message": ',
      'invalid character " " in host name'], True),
    ("bracketed IPv4 relay host", ["-user-id", "7"], {"TRVX_ADDRESS": "[127.0.0.1]"}, None, 1,
     ["invalid IP-literal"], True),
    ("newline in the relay host", ["-user-id", "7"], {"TRVX_ADDRESS": "relay\n"}, None, 1,
     ["invalid control character in URL"], True),
    ("proxy in a CGI environment", ["-user-id", "7"],
     {"REQUEST_METHOD": "GET", "HTTP_PROXY": "http://127.77.40.9:3128"}, None, 1,
     ["refusing to use HTTP_PROXY value in CGI environment"], True),
    ("relay answers 200", ["-user-id", "7"], {"TRVX_ADDRESS": "127.77.40.2"},
     b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK", 0, ["Response status: 200 OK\nOK\n"],
     True),
    ("relay answers 503", ["-user-id", "7"], {"TRVX_ADDRESS": "127.77.40.3"},
     b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 19\r\n\r\nService Unavailable", 1,
     ["Response status: 503 Service Unavailable"], True),
    ("malformed status code", ["-user-id", "7"], {"TRVX_ADDRESS": "127.77.40.4"},
     b"HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", 1,
     ['malformed HTTP status code "2000"'], True),
    ("body cut short", ["-user-id", "7"], {"TRVX_ADDRESS": "127.77.40.5", "TZ": "UTC"},
     b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", 1,
     ["Response status: 200 OK", " unexpected EOF"], True),
]

# The read-failure line: local date and time, a space, the error text.
READ_FAILURE_LINE = re.compile(r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \S.*\n")


class Documents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.man = rendered_manpage()
        cls.readme = read(README)
        cls.options = usage_entries()

    def test_manpages_format_without_warnings(self):
        for page in [MANPAGE, STUB_MANPAGE]:
            with self.subTest(page=os.path.basename(page)):
                run = subprocess.run(["groff", "-man", "-Tutf8", "-ww", "-z", page],
                                     capture_output=True, timeout=RUN_TIMEOUT)
                self.assertEqual(run.stderr.decode(), "")
                self.assertEqual(run.returncode, 0)

    def test_manpages_have_the_sections(self):
        common = ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "OUTPUT",
                  "EXAMPLES", "SEE ALSO"]
        for page, sections in [(MANPAGE, common + ["ENVIRONMENT", "FILES"]),
                               (STUB_MANPAGE, common)]:
            for section in sections:
                with self.subTest(page=os.path.basename(page), section=section):
                    self.assertRegex(read(page), rf'(?m)^\.SH "?{section}"?$')

    @unittest.skipUnless(RELAY_STUB_BIN, "the stand-in relay is not built")
    def test_relay_stub_manpage_documents_exactly_its_options(self):
        run = subprocess.run(target_command(RELAY_STUB_BIN, "--help"), capture_output=True,
                             timeout=RUN_TIMEOUT)
        self.assertEqual(run.returncode, 0)
        listed = set(re.findall(r"(?m)(?:^  |, )(--?[a-z][a-z-]*)", run.stdout.decode()))
        self.assertIn("--status", listed, f"--help not understood: {run.stdout!r}")
        page = rendered_manpage(STUB_MANPAGE)
        options = re.search(r" OPTIONS (.*) OUTPUT ", page)
        self.assertIsNotNone(options, "no OPTIONS section before OUTPUT")
        documented = set(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", options.group(1)))
        self.assertEqual(documented, listed)

    def test_manpage_documents_every_option_with_its_help_text(self):
        self.assertEqual(len(self.options), 10)
        for name, type_word, help_text in self.options:
            with self.subTest(option=name):
                entry = f"-{name} {type_word} {help_text}"
                self.assertTrue(entry in self.man, f"manual page lacks {entry!r}")

    def test_readme_table_gives_every_option_its_macros(self):
        for name, type_word, help_text in self.options:
            with self.subTest(option=name):
                rows = [line for line in self.readme.split("\n")
                        if re.match(rf"\| `--?{re.escape(name)}` \|", line)]
                self.assertEqual(len(rows), 1, f"one table row for -{name}")
                self.assertIn(f"| {type_word} |", rows[0])
                for macro in re.findall(r"\$[A-Z_]+\$", help_text):
                    self.assertIn(f"`{macro}`", rows[0])

    def test_readme_starts_with_the_two_commands(self):
        head = "\n".join(self.readme.split("\n")[:6])
        self.assertRegex(head, r"(?m)^scripts/demo\b")
        self.assertRegex(head, r"(?m)^scripts/test\b")

    def test_environment_variables_are_documented(self):
        for variable in ["TRVX_ADDRESS", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                         "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD", "TZ"]:
            with self.subTest(variable=variable):
                self.assertTrue(variable in self.man, f"manual page lacks {variable}")
                self.assertTrue(variable in self.readme, f"README lacks {variable}")

    def test_time_out_notes_are_the_programs(self):
        header = read(CLIENT_HEADER)
        for constant in ["kHeadTimeoutNote", "kBodyTimeoutNote"]:
            with self.subTest(note=constant):
                m = re.search(constant + r'\s*=\s*"([^"]*)"', header)
                self.assertIsNotNone(m, f"{constant} not found in client.hpp")
                note = m.group(1).strip()
                self.assertTrue(note in self.man, f"manual page lacks {note!r}")
                self.assertTrue(note in self.readme, f"README lacks {note!r}")

    def test_unwritable_report_is_documented(self):
        relay = OneShotRelay("127.77.40.6", b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK")
        try:
            with open("/dev/full", "wb") as full:
                run = subprocess.run(target_command(NOTIFY_BIN, "-user-id", "7"),
                                     env={"TRVX_ADDRESS": "127.77.40.6"}, stdout=full,
                                     stderr=subprocess.PIPE, timeout=RUN_TIMEOUT)
        finally:
            relay.close()
        self.assertEqual(run.returncode, 1)
        self.assertEqual(run.stderr.decode(), "write /dev/stdout: no space left on device\n")
        for fragment in ["write /dev/stdout: ", "no space left on device"]:
            self.assertTrue(fragment in self.man, f"manual page lacks {fragment!r}")
            self.assertTrue(fragment in self.readme, f"README lacks {fragment!r}")

    def test_readme_user_id_rows_are_the_programs(self):
        """The exit-status and troubleshooting rows about the user id: each
        diagnostic with the status the program ends with."""
        exit_rows = {m.group(1): m.group(0) for m in
                     re.finditer(r"(?m)^\| ([0-9]) \|.*$", self.readme)}
        for args, status, diagnostic, exit_row_text in [
                ([], 1, "user-id is required and must be > 0", "`--user-id` is missing, 0 or negative"),
                (["-user-id", "0"], 1, "user-id is required and must be > 0", "0 or negative"),
                (["-user-id", ""], 2, 'invalid value "" for flag -user-id: parse error',
                 "an empty `--user-id ''`")]:
            with self.subTest(args=args):
                run = run_notify(args)
                self.assertEqual(run.returncode, status)
                self.assertEqual(run.stderr.decode().split("\n")[0], diagnostic)
                rows = [line for line in self.readme.split("\n")
                        if line.startswith(f"| `{diagnostic}`")]
                self.assertEqual(len(rows), 1, f"one troubleshooting row for {diagnostic!r}")
                self.assertIn(f"(status {status})", rows[0])
                self.assertIn(exit_row_text, exit_rows.get(str(status), ""))

    def test_readme_engine_sections_match_the_definitions(self):
        nagios, icinga2 = read(NAGIOS_DEFINITIONS), read(ICINGA2_DEFINITIONS)
        # What the shell says when the engine sets no NAGIOS_* variables.
        guards = set(re.findall(r"\$\$\{(NAGIOS_\w+)\?([^}]*)\}", nagios))
        self.assertEqual(len(guards), 1, guards)
        variable, message = guards.pop()
        self.assertIn(f"{variable}: {message}", self.readme)
        self.assertIn(f"{variable}: {message}", nagios)
        for text in ["enable_environment_macros=1", "notify-host-by-trvx-quoted",
                     "notify-service-by-trvx-quoted", "/etc/default/nagios4",
                     "sudo systemctl restart nagios4"]:
            with self.subTest(text=text):
                self.assertIn(text, self.readme)
        # A new Environment= needs a restart: the unit reloads with a HUP.
        self.assertNotIn("systemctl reload nagios4", self.readme)
        # Naemon: the setting its commands need, with the value the file
        # gives, and the log text of a contact without a user id.
        naemon = read(NAEMON_DEFINITIONS)
        setting = re.search(r"(?m)^#\s+(illegal_macro_output_chars=\S+)$", naemon)
        self.assertIsNotNone(setting, "the Naemon file names no illegal_macro_output_chars value")
        self.assertIn(f"`` {setting.group(1)} ``", self.readme)
        refusal = re.search(r"(?m)^#\s+(invalid value \S+ for flag -user-id: parse error)$", naemon)
        self.assertIsNotNone(refusal, "the Naemon file shows no refusal of a missing user id")
        self.assertIn(f"`{refusal.group(1)}`", self.readme)
        self.assertIn("/usr/share/trvx-notify/naemon/trvx-notify.cfg", self.readme)
        # Icinga 2: the relay host variable, and the log text of a user without an id.
        self.assertIn("vars.trvx_address", self.readme)
        missing = re.search(r'throw "user \'" \+ macro\("\$user.name\$"\) \+ "\'([^"]*)"', icinga2)
        self.assertIsNotNone(missing)
        self.assertIn(f"Error: user 'NAME'{missing.group(1)}", self.readme)

    def test_documented_output_is_what_the_binary_prints(self):
        for name, args, env, reply, status, fragments, in_readme in CASES:
            with self.subTest(case=name):
                relay = OneShotRelay(env["TRVX_ADDRESS"], reply) if reply else None
                try:
                    run = run_notify(args, env)
                finally:
                    if relay:
                        relay.close()
                output = (run.stdout + run.stderr).decode()
                self.assertEqual(run.returncode, status, output)
                for fragment in fragments:
                    self.assertIn(fragment, output)
                    for line in fragment.strip("\n").split("\n"):
                        self.assertTrue(squeeze(line) in self.man, f"manual page lacks {line!r}")
                        if in_readme:
                            self.assertTrue(line in self.readme, f"README lacks {line!r}")
                if name == "body cut short":
                    self.assertEqual(run.stdout, b"Response status: 200 OK\n")
                    self.assertRegex(run.stderr.decode(), "^" + READ_FAILURE_LINE.pattern + "$")
                    self.assertTrue("YYYY/MM/DD hh:mm:ss cause" in self.man)


def isolated():
    """No interface but loopback in this process's network namespace: a name
    lookup cannot leave the machine."""
    with open("/proc/self/net/dev", encoding="ascii") as f:
        lines = f.read().split("\n")[2:]
    return [line.split(":")[0].strip() for line in lines if line.strip()] == ["lo"]


def outside_code(text):
    """The text of a Markdown document without its fenced blocks and code
    spans, where links are not links."""
    text = re.sub(r"(?ms)^```.*?^```$", "", text)
    return re.sub(r"(`+).*?\1", "", text, flags=re.S)


def heading_anchors(text):
    """The anchors of the document's headings, as GitHub makes them: lower
    case, punctuation dropped (but - and _), spaces as dashes."""
    return {re.sub(r"[^\w\- ]", "", h.strip().lower()).replace(" ", "-")
            for h in re.findall(r"(?m)^#+ (.*)$", outside_code(text))}


def code_spans(text):
    return re.findall(r"(?<!`)`([^`\n]+)`(?!`)", text)


def staged_install(root):
    """What the packages install, the .deb's and the .rpm's files together:
    the build tree installed with the prefix /usr below `root`, with the
    components only one of them carries (CMakeLists.txt)."""
    for component in ([], ["--component", "deb"], ["--component", "rpm"]):
        run = subprocess.run([CMAKE, "--install", BUILD_DIR, "--prefix", "/usr"] + component,
                             env=dict(os.environ, DESTDIR=root), capture_output=True,
                             timeout=RUN_TIMEOUT)
        if run.returncode != 0:
            raise AssertionError(f"cmake --install {component}: "
                                 f"{run.stdout.decode()}{run.stderr.decode()}")


# The top of the source tree: what a path of the tree named in README starts
# with (build directories and the tree's neighbours are not in it).
TREE_TOPS = (".ci", "bench", "contrib", "docs", "fuzz", "packaging", "scripts", "src", "tests",
             "tools", "CMakeLists.txt", "LICENSE", "README.md", ".clang-format")


def tree_paths(text):
    """The paths of the source tree that code spans name."""
    return sorted({span.rstrip("/") for span in code_spans(text)
                   if re.fullmatch(r"[\w.\-/]+", span) and span.split("/")[0] in TREE_TOPS
                   and ("/" in span or span in TREE_TOPS)})


def package_paths(text):
    """The absolute paths of the packages' own files that a document names:
    those below /usr holding "trvx", and the plugin directories'."""
    found = set()
    for path in re.findall(r"(?<![\w/])(/usr/[\w.\-/]+)", text):
        path = path.rstrip("/.")
        if "trvx" in path or re.match(r"/usr/lib(64)?/nagios/plugins", path):
            found.add(path)
    return sorted(found)


class Paths(unittest.TestCase):
    """README's links and the paths it and the manual page name."""

    @classmethod
    def setUpClass(cls):
        cls.readme = read(README)
        cls.man = rendered_manpage()
        cls.root = tempfile.mkdtemp(prefix="trvx-docs-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        staged_install(cls.root)

    def installed(self, path):
        """`path` as the packages install it; the plugin directory is the
        build's (README names Debian's)."""
        if path.startswith("/usr/lib/nagios/plugins"):
            path = os.path.join("/usr", PLUGIN_DIR) + path[len("/usr/lib/nagios/plugins"):]
        return os.path.join(self.root, path.lstrip("/"))

    def test_links_resolve_in_the_tree_and_beside_the_installed_readme(self):
        links = re.findall(r"\]\(([^)\s]+)\)", outside_code(self.readme))
        self.assertTrue(links, "README has no links: the pattern is wrong")
        anchors = heading_anchors(self.readme)
        for link in links:
            with self.subTest(link=link):
                if re.match(r"[a-z]+:", link):
                    continue  # a web address
                path, _, anchor = link.partition("#")
                if not path:
                    self.assertIn(anchor, anchors)
                    continue
                self.assertTrue(os.path.exists(os.path.join(SOURCE_DIR, path)), "not in the tree")
                self.assertTrue(os.path.exists(self.installed(os.path.join(INSTALLED_README_DIR,
                                                                            path))),
                                "not beside the installed README")

    def test_tree_paths_exist(self):
        paths = tree_paths(self.readme)
        self.assertIn("tests/e2e/ADDRESSES.md", paths)
        for path in paths:
            with self.subTest(path=path):
                self.assertTrue(os.path.exists(os.path.join(SOURCE_DIR, path)))

    def test_package_paths_exist(self):
        for name, text in (("README", self.readme), ("manual page", self.man)):
            paths = package_paths(text)
            self.assertIn("/usr/share/trvx-notify/nagios/trvx-notify.cfg" if name == "README"
                          else "/usr/lib/nagios/plugins/trvx-notify", paths)
            for path in paths:
                with self.subTest(document=name, path=path):
                    self.assertTrue(os.path.exists(self.installed(path)))

    def test_manpage_synopsis_names_the_installed_command(self):
        synopsis = re.search(r"(?ms)^\.SH SYNOPSIS\n(.*?)^\.SH ", read(MANPAGE)).group(1)
        commands = re.findall(r"(?m)^\.B (\S+)", synopsis)
        self.assertEqual(commands[0], "/usr/lib/nagios/plugins/trvx\\-notify")
        self.assertTrue(os.access(self.installed(commands[0].replace("\\-", "-")), os.X_OK))


class Examples(unittest.TestCase):
    """README's configuration examples are the ones the engine tests run."""

    def test_the_engine_tests_read_every_example_and_no_other(self):
        readme = read(README)
        found = readme_examples.examples(readme)
        self.assertEqual(set(found), set(readme_examples.SECTIONS))
        engine_tests = read(os.path.join(ENGINE_TESTS, "engine_test.py"))
        for name, section in readme_examples.SECTIONS.items():
            with self.subTest(example=name):
                self.assertIn(f'"{name}"', engine_tests, "the engine tests do not read it")
                marker = readme.index(f"<!-- example: {name} -->")
                headings = re.findall(r"(?m)^### (.*)$", readme[:marker])
                self.assertEqual(headings[-1], section, "in another section")
                self.assertTrue(found[name].strip())

    def test_examples_name_hosts_and_services_by_uuid(self):
        uuid = r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
        found = readme_examples.examples(read(README))
        for name in ("nagios-hosts.cfg", "icinga2-hosts.conf"):
            with self.subTest(example=name):
                for object_name in readme_examples.host_and_service(found[name]):
                    self.assertRegex(object_name, f"^{uuid}$")


# name, TRVX_ADDRESS, relay's reply (None: no relay), the whole diagnostic
# ({} stands for the relay's address), README's form of it, what the manual
# page says of it.
TROUBLESHOOTING = [
    ("a scheme", "http://127.0.0.1", None,
     'HTTP request failed: Post "http://http://127.0.0.1:8083/message": dial tcp: lookup http: ',
     'HTTP request failed: Post "http://http://127.0.0.1:8083/message": dial tcp: lookup http: '
     "no such host", "lookup http: no such host"),
    ("a port", "[::1]:8083", None,
     'HTTP request failed: parse "http://[::1]:8083:8083/message": invalid port ":8083:8083" '
     "after host\n",
     'HTTP request failed: parse "http://[::1]:8083:8083/message": invalid port ":8083:8083" '
     "after host", 'invalid port ":8083:8083" after host'),
    ("a relay that closes without answering", "127.77.40.7", b"",
     'HTTP request failed: Post "http://{}:8083/message": EOF\n',
     'HTTP request failed: Post "http://127.0.0.1:8083/message": EOF', ".B EOF\nalone means"),
]


class Troubleshooting(unittest.TestCase):
    def test_rows_are_what_the_program_prints(self):
        readme, man = read(README), read(MANPAGE)
        for name, address, reply, printed, row, in_man in TROUBLESHOOTING:
            with self.subTest(case=name):
                if name == "a scheme" and not isolated():
                    self.skipTest("a lookup of the host http would leave the machine")
                relay = OneShotRelay(address, reply) if reply is not None else None
                try:
                    run = run_notify(["-user-id", "7"], {"TRVX_ADDRESS": address})
                finally:
                    if relay:
                        relay.close()
                self.assertEqual(run.returncode, 1)
                self.assertEqual(run.stdout, b"")
                stderr = run.stderr.decode()
                if printed.endswith("\n"):
                    self.assertEqual(stderr, printed.format(address))
                else:
                    # The cause is the resolver's: no such host, or (where no
                    # name server answers) a temporary failure. README's row
                    # gives both.
                    self.assertTrue(stderr.startswith(printed), stderr)
                    cause = stderr[len(printed):].strip()
                    self.assertIn(cause, ("no such host", "Temporary failure in name resolution"))
                rows = [line for line in readme.split("\n") if line.startswith(f"| `{row}` |")]
                self.assertEqual(len(rows), 1, f"one troubleshooting row for {row!r}")
                if name == "a scheme":
                    self.assertIn(cause, rows[0])
                self.assertIn(in_man, man)

    def test_bytes_that_are_not_utf8_arrive_as_replacement_characters(self):
        relay = OneShotRelay("127.77.40.8", b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK")
        try:
            run = subprocess.run(target_command(NOTIFY_BIN, "-user-id", "7", "-output", b"caf\xe9"),
                                 env={"TRVX_ADDRESS": "127.77.40.8"}, capture_output=True,
                                 timeout=RUN_TIMEOUT)
        finally:
            relay.close()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn(b'"output":"caf\xef\xbf\xbd"', relay.body)
        readme, man = read(README), rendered_manpage()
        self.assertIn("`--output $'caf\\xe9'` arrives as `caf\ufffd`", readme)
        self.assertIn("each byte of the text that is not part of valid UTF-8 arrives at the relay "
                      "as U+FFFD", man)
        for document, text in (("README", readme), ("manual page", man)):
            with self.subTest(document=document):
                self.assertNotRegex(text, r"(stored|to the relay) byte for byte")


if __name__ == "__main__":
    unittest.main(verbosity=2)
