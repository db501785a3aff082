#!/usr/bin/env python3
"""Runs Nagios Core 4, Naemon and Icinga 2 with the shipped definitions and
checks what reaches a relay.

Each test starts one engine, standalone: its own configuration, paths and
temporary directory, never the system's service. Nagios Core and Naemon run on
a copy of the main configuration file their package ships (Naemon: the one
its build installs), with only the paths moved into the temporary directory,
a few settings that make them quick (ENGINE_TEST_SETTINGS) and the setting
under test. Checks run a small plugin that prints a prepared text and exits
with a prepared status; the hosts and services go DOWN / CRITICAL with their
first check, which sends the PROBLEM notifications; acknowledgements,
downtimes, custom notifications and passive check results go in through the
engine's external command file. A relay on a loopback address records every
message, and a canary directory, writable by the engine's user, shows whether
any of the shell commands hidden in the texts ran.

The test_readme_example tests take README's configuration examples from
README.md itself (readme_examples.py) and check that each engine accepts
them beside its sample configuration and that a notification arrives. The
test_relay_down tests stop and start the relay around PROBLEM,
acknowledgement and recovery notifications, and read in the engine's log
what it sent and what failed. Naemon's README example runs in the layout of
Naemon's packages (PackageLayout; needs root).

Run as a ctest test (label engine) inside tests/e2e/isolated-net, so the
engines and the relay live in a network namespace of their own. As root the
engines run as the user nagios (Debian's engine packages create it),
otherwise as the invoking user. A test that needs what the run has not
exits with status SKIPPED and says why (NEEDS).

Environment: TRVX_NOTIFY_BIN (the built binary), TRVX_SOURCE_DIR (the source
tree holding contrib/ and README.md), TRVX_NAEMON_SOURCE and TRVX_NAEMON_CACHE (Naemon's
source tarball and where naemon_build.py builds it; the test
engine.naemon_build does, before the Naemon tests). Loopback addresses:
127.77.70.1-127.77.70.99 (tests/e2e/ADDRESSES.md).

    engine_test.py Nagios.test_environment_macros_with_sample_chars
"""
import collections
import ctypes
import errno
import grp
import http.server
import json
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
import naemon_build  # noqa: E402
import readme_examples  # noqa: E402

NOTIFY_BIN = os.environ.get("TRVX_NOTIFY_BIN", "")
SOURCE_DIR = os.environ.get("TRVX_SOURCE_DIR", "")
NAGIOS_DEFINITIONS = os.path.join(SOURCE_DIR, "contrib", "nagios", "trvx-notify.cfg")
ICINGA2_DEFINITIONS = os.path.join(SOURCE_DIR, "contrib", "icinga2", "trvx-notify.conf")
NAEMON_DEFINITIONS = os.path.join(SOURCE_DIR, "contrib", "naemon", "trvx-notify.cfg")
# The configuration examples the tests take from README (readme_examples.py).
README = os.path.join(SOURCE_DIR, "README.md")
# Naemon's source and where tests/engines/naemon_build.py builds it.
NAEMON_SOURCE = os.environ.get("TRVX_NAEMON_SOURCE", "")
NAEMON_CACHE = os.environ.get("TRVX_NAEMON_CACHE", "")

NAGIOS_BIN = "/usr/sbin/nagios4"
NAGIOS_PACKAGE_CFG = "/etc/nagios4/nagios.cfg"
ICINGA2_BIN = "/usr/sbin/icinga2"

RELAY_PORT = 8083


def addresses(test_id):
    """The relay's address and the one Icinga 2's own TRVX_ADDRESS names, in
    127.77.70.x: apart for each test, so that the tests can run side by side
    even where tests/e2e/isolated-net finds no network namespace."""
    names = sorted(f"{cls.__name__}.{name}" for cls in (Nagios, Naemon, Icinga2)
                   for name in unittest.defaultTestLoader.getTestCaseNames(cls))
    index = names.index(".".join(test_id.split(".")[-2:]))
    return f"127.77.70.{1 + 2 * index}", f"127.77.70.{2 + 2 * index}"

WAIT_SECONDS = 40  # for each awaited event; the engines need a few seconds
POLL_SECONDS = 0.2
STOP_SECONDS = 15

SAMPLE_ILLEGAL_CHARS = "`~$&|'\"<>"  # the sample nagios.cfg and naemon.cfg, and Debian's

HOST_DOWN = "2c9a4f1e-7b3d-4e8a-9f60-1d5c8b7a3e21"
HOST_UP = "7d0b9c55-1f2e-4a3b-8c4d-5e6f7a8b9c0d"
SERVICE = "5b1e8f3a-9c2d-4e7f-a6b5-c4d3e2f1a0b9"
USER_ID = 7
# The contact of a site's own contact group (admins), beside the Tarvoxa user
# of the README examples.
SITE_USER_ID = 8
# The notification interval of the relay-down scenario.
INTERVAL_SECONDS = 5


def texts(canary):
    """The plugin outputs and the acknowledgement author and comment: an
    apostrophe, $, a backslash, double quotes, backticks, UTF-8 (two, three and
    four bytes), the characters JSON encodes as escapes (<, >, &), and shell
    commands that create a file in the canary directory if anything runs
    them. A Nagios acknowledgement author ends at a ';' (the external command
    separates its fields by ';'), so the author's payload does without one;
    plugin output holds no '|', which starts performance data."""
    tail = (f"can't reach $HOME \\ \"db\" `touch {canary}/output-backtick` é€😀 <&> "
            f"x; touch {canary}/output-semicolon; echo ' $(touch {canary}/output-subst)")
    return {
        "host_output": "DOWN - " + tail,
        "service_output": "CRITICAL - " + tail,
        "author": (f"O'Brien $HOME \"q\" `touch {canary}/author-backtick` \\ é€😀 <&> "
                   f"| x' && touch {canary}/author-and #"),
        "comment": (f"it's x; touch {canary}/comment-semicolon; echo ' "
                    f"$(touch {canary}/comment-subst) \\ \"dq\" `touch {canary}/comment-backtick` "
                    f"é€😀 <&>|"),
    }


def strip_chars(text, chars):
    return "".join(c for c in text if c not in chars)


# ---- the relay ----


class Relay:
    """Records the body of every request on ADDRESS:8083 and answers 200.
    stop() and start() take it down and bring it back, keeping what it
    recorded."""

    def __init__(self, address):
        self.address = address
        self.bodies = []
        self.lock = threading.Lock()
        self.server = None
        self.start()

    def start(self):
        relay = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                body = self.rfile.read(length)
                with relay.lock:
                    relay.bodies.append((self.path, self.headers.get("Content-Type"), body))
                self.send_response(200)
                self.send_header("Content-Type", "text/plain")
                self.send_header("Content-Length", "2")
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(b"OK")

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer((self.address, RELAY_PORT), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        """Closes the listening socket: connections are refused from now on."""
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None

    def messages(self):
        """The messages as decoded JSON objects, checking how each came."""
        with self.lock:
            bodies = list(self.bodies)
        decoded = []
        for path, content_type, body in bodies:
            if path != "/message" or content_type != "application/json":
                raise AssertionError(f"unexpected request {path} {content_type}: {body!r}")
            decoded.append(json.loads(body.decode("utf-8")))
        return decoded

    close = stop


def wait_for(what, predicate, diagnostics):
    deadline = time.monotonic() + WAIT_SECONDS
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(POLL_SECONDS)
    raise AssertionError(f"waited {WAIT_SECONDS} s for {what}\n{diagnostics()}")


# ---- running an engine ----


def become_subreaper():
    """Engines leave helper processes behind when they are killed; as the
    subreaper this process inherits and reaps them."""
    PR_SET_CHILD_SUBREAPER = 36
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def reap_orphans():
    """Waits (a bounded time) until no child process is left."""
    deadline = time.monotonic() + STOP_SECONDS
    while time.monotonic() < deadline:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            time.sleep(0.05)


def real_root():
    """Root of the whole system, not of a user namespace."""
    with open("/proc/self/uid_map", encoding="ascii") as f:
        return os.getuid() == 0 and f.read().split() == ["0", "0", "4294967295"]


def engine_account():
    """(user, group) the engine runs as and owns its files: nagios for root,
    else the invoking user (also as the root of a user namespace, which
    cannot hand files to other users)."""
    if real_root():
        return "nagios", "nagios"
    return pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name


def replace_file(path, text=None, source=None, mode=0o644, owner=None):
    """Writes a file that a reader may have open: a whole new file, with
    `text` or a copy of `source`, takes the old one's name, so a reader sees
    the old or the new text."""
    temporary = path + ".new"
    if source:
        shutil.copyfile(source, temporary)
    else:
        with open(temporary, "w", encoding="utf-8") as f:
            f.write(text)
    if owner:
        os.chown(temporary, *owner)
    os.chmod(temporary, mode)
    os.replace(temporary, path)


class Scratch:
    """The scenario's temporary directory, with a plugin directory holding the
    check plugin and trvx-notify, and an empty canary directory."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="trvx-engine-")
        self.plugins = self.path("plugins")
        self.canary = self.path("canary")
        for d in (self.plugins, self.canary):
            os.mkdir(d)
        shutil.copy(NOTIFY_BIN, os.path.join(self.plugins, "trvx-notify"))
        self.write("plugins/check_text",
                   "#!/bin/sh\n# Prints the file named by $1 and exits with the status that\n"
                   "# the file named by $2 holds.\ncat \"$1\"\nexit \"$(cat \"$2\")\"\n",
                   mode=0o755)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def replace(self, name, text):
        """Writes a file that the engine may be reading (replace_file)."""
        replace_file(self.path(name), text)

    def write(self, name, text, mode=0o644):
        path = self.path(name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def hand_over(self):
        """Gives the whole tree to the engine's account."""
        user, group = engine_account()
        uid, gid = pwd.getpwnam(user).pw_uid, grp.getgrnam(group).gr_gid
        os.chmod(self.root, 0o755)
        for base, dirs, files in os.walk(self.root):
            for name in [base] + [os.path.join(base, n) for n in dirs + files]:
                os.lchown(name, uid, gid)

    def read(self, name):
        try:
            with open(self.path(name), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def canary_files(self):
        return sorted(os.listdir(self.canary))

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Engine:
    """One engine process in a session of its own, its output in a file."""

    def __init__(self, argv, env, output_path):
        self.output_path = output_path
        with open(output_path, "wb") as out:
            self.process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT, start_new_session=True)

    def running(self):
        return self.process.poll() is None

    def stop(self):
        """SIGTERM to the engine, then SIGKILL to its session if it lingers."""
        if self.running():
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(STOP_SECONDS)
            except subprocess.TimeoutExpired:
                pass
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        reap_orphans()


def external_commands(lines):
    """The lines as an engine's command pipe takes them, stamped with now."""
    return "".join(f"[{int(time.time())}] {line}\n" for line in lines).encode("utf-8")


def send_external_commands(fifo, lines, diagnostics):
    """Writes lines to the engine's command pipe once the engine reads it."""
    data = external_commands(lines)
    deadline = time.monotonic() + WAIT_SECONDS
    while True:
        try:
            fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError as e:
            if e.errno not in (errno.ENOENT, errno.ENXIO) or time.monotonic() > deadline:
                raise AssertionError(f"cannot open {fifo}: {e}\n{diagnostics()}")
            time.sleep(POLL_SECONDS)
    try:
        os.set_blocking(fd, True)
        os.write(fd, data)
    finally:
        os.close(fd)
    if not stat.S_ISFIFO(os.stat(fifo).st_mode):
        raise AssertionError(f"{fifo} is not a pipe")


PROBLEM_STATE = {"host": 1, "service": 2}  # DOWN, CRITICAL
# What the README example's service prints: CRITICAL from the start.
README_SERVICE_OUTPUT = "HTTP CRITICAL - 503"


def message(kind, notification_type, output, author="", comment="", state=None):
    """A message as the relay decodes it, but for its timestamp. The state is
    the kind's problem state unless given; a tuple allows any of its values."""
    return {
        "userId": USER_ID, "type": kind, "hostUuid": HOST_DOWN if kind == "host" else HOST_UP,
        "serviceUuid": SERVICE if kind == "service" else "", "icon": "",
        "state": PROBLEM_STATE[kind] if state is None else state,
        "notificationtype": notification_type, "output": output, "ackauthor": author,
        "ackcomment": comment,
    }


def expected_messages(t, output_of=lambda s: s, ack_text=lambda s: s):
    """The four messages of a run, keyed by (notificationtype, type)."""
    host_output, service_output = output_of(t["host_output"]), output_of(t["service_output"])
    author, comment = ack_text(t["author"]), ack_text(t["comment"])
    return {
        ("PROBLEM", "host"): message("host", "PROBLEM", host_output),
        ("PROBLEM", "service"): message("service", "PROBLEM", service_output),
        ("ACKNOWLEDGEMENT", "host"): message("host", "ACKNOWLEDGEMENT", host_output, author, comment),
        ("ACKNOWLEDGEMENT", "service"): message("service", "ACKNOWLEDGEMENT", service_output,
                                                author, comment),
    }


def key_of(message):
    return (message.get("notificationtype"), message.get("type"))


class EngineScenario(unittest.TestCase):
    """What every scenario shares: scratch directory, relay, engine, checks."""

    def setUp(self):
        for path in (NOTIFY_BIN, self.ENGINE_BIN):
            self.assertTrue(os.access(path, os.X_OK),
                            f"{path} is missing (scripts/deps installs the engines)")
        become_subreaper()
        self.started = int(time.time())
        self.scratch = Scratch()
        self.addCleanup(self.scratch.remove)
        self.texts = texts(self.scratch.canary)
        self.scratch.write("host-output", self.texts["host_output"])
        self.scratch.write("service-output", self.texts["service_output"])
        self.scratch.write("up-output", "UP - fine")
        for name, status in (("host-status", 2), ("service-status", 2), ("up-status", 0)):
            self.scratch.write(name, f"{status}\n")
        self.relay_address, self.decoy_address = addresses(self.id())
        self.relay = Relay(self.relay_address)
        self.addCleanup(self.relay.close)
        self.engine = None

    def start(self, argv, env):
        self.scratch.hand_over()
        base = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
        self.engine = Engine(argv, dict(base, **env), self.scratch.path("engine-output"))
        self.addCleanup(self.engine.stop)

    def diagnostics(self):
        return (f"engine running: {self.engine.running() if self.engine else None}\n"
                f"messages: {json.dumps(self.relay.messages(), ensure_ascii=False, indent=1)}\n"
                f"notifications in the log: {self.notification_attempts()}\n"
                f"failures in the log: {self.notification_failures()}\n"
                f"engine output (tail):\n{self.scratch.read('engine-output')[-6000:]}\n"
                f"engine log (tail):\n{self.engine_log()[-6000:]}")

    def await_messages(self, keys, times=1):
        """Waits until each of `keys` has come (at least) `times` times."""
        def arrived():
            received = [key_of(m) for m in self.relay.messages()]
            return all(received.count(k) >= times for k in keys)
        wait_for(f"messages {sorted(keys)}" + (f", {times} times each" if times > 1 else ""),
                 arrived, self.diagnostics)

    def send(self, lines):
        send_external_commands(self.command_pipe(), lines, self.diagnostics)

    def recover(self, t):
        """The host and the service turn UP and OK (recovered(t)), checked at
        once."""
        fine = recovered(t)
        for kind in ("host", "service"):
            self.scratch.replace(f"{kind}-output", fine[f"{kind}_output"])
            self.scratch.replace(f"{kind}-status", "0\n")
        now = int(time.time())
        self.send([f"SCHEDULE_FORCED_HOST_CHECK;{HOST_DOWN};{now}",
                   f"SCHEDULE_FORCED_SVC_CHECK;{HOST_UP};{SERVICE};{now}"])

    def acknowledge(self, t):
        self.send([
            f"ACKNOWLEDGE_HOST_PROBLEM;{HOST_DOWN};2;1;0;{t['author']};{t['comment']}",
            f"ACKNOWLEDGE_SVC_PROBLEM;{HOST_UP};{SERVICE};2;1;0;{t['author']};{t['comment']}",
        ])

    def run_problems_and_acknowledgements(self):
        """PROBLEM for a host and a service, then an acknowledgement of each;
        returns every message received."""
        self.await_messages({("PROBLEM", "host"), ("PROBLEM", "service")})
        self.acknowledge(self.texts)
        self.await_messages({("ACKNOWLEDGEMENT", "host"), ("ACKNOWLEDGEMENT", "service")})
        self.engine.stop()
        return self.relay.messages()

    def assert_messages(self, received, expected, counts=None):
        """Exactly the expected messages, each once or as often as `counts`
        says, field for field (the timestamp: a clock reading taken while the
        test ran)."""
        counts = counts or {}
        self.assertEqual(sorted(key_of(m) for m in received),
                         sorted(k for k in expected for _ in range(counts.get(k, 1))),
                         self.diagnostics())
        now = int(time.time())
        for message in received:
            with self.subTest(message=key_of(message)):
                timestamp = message.pop("timestamp")
                self.assertIsInstance(timestamp, int)
                self.assertTrue(self.started <= timestamp <= now, (self.started, timestamp, now))
                want = expected[key_of(message)]
                self.assertEqual(list(message), list(want), "members and their order")
                for field in want:
                    if isinstance(want[field], tuple):
                        self.assertIn(message[field], want[field], field)
                    else:
                        self.assertEqual(message[field], want[field], field)

    def assert_nothing_ran(self):
        self.assertEqual(self.scratch.canary_files(), [], "an injected command ran")

    # -- the README examples --

    def write_state(self, name, output, status):
        """What the check of the host or service `name` prints and returns,
        in the files the site's check commands read (site_objects)."""
        for suffix, text in (("output", output), ("status", f"{status}\n")):
            self.scratch.replace(f"state/{name}.{suffix}", text)

    def prepare_readme_state(self, example):
        """The example's host UP and its service CRITICAL, as
        check_readme_example starts them; returns (host, service)."""
        host, service = readme_examples.host_and_service(example)
        os.mkdir(self.scratch.path("state"))
        self.write_state(host, "UP - fine", 0)
        self.write_state(service, README_SERVICE_OUTPUT, 2)
        return host, service

    def check_readme_example(self, host, service, users):
        """The example's service is CRITICAL from the start while its host is
        UP (engines send nothing for a service whose host is down); then the
        host goes DOWN. The PROBLEM notifications of both reach the relay for
        each of `users`, with the uuids the example names them by, and nothing
        else does."""
        def arrived(kind):
            def check():
                got = {(m["userId"], m["type"]) for m in self.relay.messages()}
                return all((user, kind) in got for user in users)
            return check
        wait_for(f"the service's PROBLEM for users {users}", arrived("service"), self.diagnostics)
        self.write_state(host, "DOWN - no route to host", 2)
        self.send([f"SCHEDULE_FORCED_HOST_CHECK;{host};{int(time.time())}"])
        wait_for(f"the host's PROBLEM for users {users}", arrived("host"), self.diagnostics)
        self.engine.stop()
        got = sorted((m["userId"], m["type"], m["notificationtype"], m["hostUuid"], m["serviceUuid"],
                      m["state"], m["output"]) for m in self.relay.messages())
        want = sorted([(user, "service", "PROBLEM", host, service, 2, README_SERVICE_OUTPUT)
                       for user in users]
                      + [(user, "host", "PROBLEM", host, "", 1, "DOWN - no route to host")
                         for user in users])
        self.assertEqual(got, want, self.diagnostics())

    # -- the relay down --

    def notification_attempts(self):
        """[(kind, notificationtype)] of every notification the engine's log
        shows it sending to tarvoxa-user-7, in order; Nagios and Naemon log
        them alike."""
        return logged_notifications(self.engine_log())

    def notification_failures(self):
        """[(kind, diagnostic)] of every failed trvx-notify run the engine's
        log shows, in order."""
        raise NotImplementedError

    def settled(self):
        """Every notification the engine logged has run to its end, and each
        run is one of them: it reached the relay, or it failed. A command run
        again after it failed would reach the relay as one too many."""
        return len(self.notification_attempts()) == (len(self.relay.messages())
                                                    + len(self.notification_failures()))

    def attempted(self, notification_type):
        return collections.Counter(kind for kind, t in self.notification_attempts()
                                   if t == notification_type)

    def run_relay_down(self):
        """The engine was started with the relay stopped and a notification
        interval of INTERVAL_SECONDS. The PROBLEM notifications of the host
        and the service fail, and the log says why; with the relay back, the
        next ones, sent anew at the interval, arrive. With the relay stopped
        again, an acknowledgement and a recovery of each fail; with it back,
        neither ever arrives, while a custom notification sent later does."""
        both = collections.Counter({"host": 1, "service": 1})
        refused = (f'HTTP request failed: Post "http://{self.relay_address}:8083/message": '
                   f"dial tcp {self.relay_address}:8083: connect: connection refused")
        wait_for("the PROBLEM notifications to fail",
                 lambda: self.attempted("PROBLEM") >= both and self.settled(), self.diagnostics)
        self.assertEqual(self.relay.messages(), [])
        self.assertEqual({kind for kind, _ in self.notification_failures()}, {"host", "service"})
        for kind, diagnostic in self.notification_failures():
            self.assertEqual(diagnostic, refused, kind)
        self.relay.start()
        self.await_messages({("PROBLEM", "host"), ("PROBLEM", "service")})
        wait_for("the PROBLEM notifications to settle", self.settled, self.diagnostics)

        self.relay.stop()
        self.acknowledge(self.texts)
        wait_for("the acknowledgements to fail",
                 lambda: self.attempted("ACKNOWLEDGEMENT") == both and self.settled(),
                 self.diagnostics)
        self.recover(self.texts)
        wait_for("the recoveries to fail",
                 lambda: self.attempted("RECOVERY") == both and self.settled(), self.diagnostics)
        self.relay.start()
        self.send([f"SEND_CUSTOM_HOST_NOTIFICATION;{HOST_DOWN};0;admin;after the outage",
                   f"SEND_CUSTOM_SVC_NOTIFICATION;{HOST_UP};{SERVICE};0;admin;after the outage"])
        self.await_messages({("CUSTOM", "host"), ("CUSTOM", "service")})
        # Long enough for a second interval to pass: a notification sent
        # again, or a failed one run again, would arrive within it.
        time.sleep(2 * INTERVAL_SECONDS)
        wait_for("every notification to settle", self.settled, self.diagnostics)
        self.engine.stop()
        received = collections.Counter(key_of(m) for m in self.relay.messages())
        self.assertEqual({t for t, _ in received}, {"PROBLEM", "CUSTOM"}, self.diagnostics())
        self.assertEqual(self.attempted("ACKNOWLEDGEMENT"), both)
        self.assertEqual(self.attempted("RECOVERY"), both)
        self.assertEqual(self.attempted("CUSTOM"), both)
        # The PROBLEM notifications are sent again every interval until the
        # acknowledgement: one that reaches the relay just as it stops waits
        # in its listen queue, and closing that resets the connection. Every
        # other failure (the acknowledgements and recoveries, and any sent
        # again after the stop) finds the port closed.
        reset = re.compile(
            rf'HTTP request failed: Post "http://{re.escape(self.relay_address)}:8083/message": '
            rf"(read|write) tcp \S+->{re.escape(self.relay_address)}:8083: (read|write): "
            r"(connection reset by peer|broken pipe)")
        failures = self.notification_failures()
        for kind, diagnostic in failures:
            self.assertTrue(diagnostic == refused or reset.fullmatch(diagnostic),
                            f"{kind}: {diagnostic}")
        self.assertGreaterEqual(sum(diagnostic == refused for _, diagnostic in failures),
                                2 + 2 * 2, failures)
        resets = collections.Counter(kind for kind, diagnostic in failures if diagnostic != refused)
        self.assertLessEqual(max(resets.values(), default=0), 1, failures)


# ---- Nagios Core 4 (and what Naemon, which reads the same files, shares) ----

# Made for the test's speed and isolation, not for the definitions: check
# intervals in seconds, two workers, no syslog, state kept only in the
# scratch directory.
ENGINE_TEST_SETTINGS = {
    "interval_length": "1",
    "check_workers": "2",
    "use_syslog": "0",
    "retain_state_information": "0",
}
NAGIOS_TEST_SETTINGS = dict(ENGINE_TEST_SETTINGS, check_for_updates="0")
DIRECTORY_SETTINGS = ("temp_path", "check_result_path", "log_archive_path")


def main_cfg(package_cfg, scratch, settings, account_keys=("nagios_user", "nagios_group"),
             objects=None):
    """The main configuration file a package ships (nagios.cfg, naemon.cfg)
    with every absolute path moved into the scratch directory, the engine's
    account under `account_keys`, and `settings` (None removes a setting).
    Its own object files and directories give way to `objects` (cfg_file and
    cfg_dir lines; by default the scratch directory's objects.cfg and
    trvx-notify.cfg)."""
    with open(package_cfg, encoding="utf-8") as f:
        lines = f.read().split("\n")
    user, group = engine_account()
    settings = dict(zip(account_keys, (user, group)),
                    query_socket=scratch.path("var", "query.qh"), **settings)
    os.makedirs(scratch.path("var"), exist_ok=True)
    out = []
    for line in lines:
        m = re.fullmatch(r"(\w+)=(.*)", line)
        if not m:
            out.append(line)
            continue
        key, value = m.groups()
        if key in ("cfg_file", "cfg_dir", "include_dir") or key in settings:
            continue
        if value.startswith("/"):
            value = scratch.path("var", os.path.basename(value))
            if key in DIRECTORY_SETTINGS:
                os.makedirs(value, exist_ok=True)
        out.append(f"{key}={value}")
    for key, value in settings.items():
        if value is not None:
            out.append(f"{key}={value}")
    if objects is None:
        objects = [f"cfg_file={scratch.path(name)}" for name in ("objects.cfg", "trvx-notify.cfg")]
    out += objects
    return scratch.write(os.path.basename(package_cfg), "\n".join(out) + "\n")


TIMEPERIOD_24X7 = "define timeperiod {\n    timeperiod_name 24x7\n    alias 24x7\n" + "".join(
    f"    {day} 00:00-24:00\n" for day in
    ("sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday")) + "}\n"


def nagios_objects(scratch, contacts, extra="", check_settings="", notification_interval=0):
    """A DOWN host, an UP host with a CRITICAL service (their states and
    outputs come from files of the scratch directory), all notifying
    `contacts` (again after `notification_interval` seconds while the
    problem lasts, if not 0), and the 24x7 time period the shipped contact
    names. `check_settings` go into each host and service."""
    common = ("    max_check_attempts 1\n    check_interval 1\n    retry_interval 1\n"
              "    check_period 24x7\n    notification_period 24x7\n"
              f"    notification_interval {notification_interval}\n"
              f"    contacts {contacts}\n{check_settings}")
    return scratch.write("objects.cfg", f"""{TIMEPERIOD_24X7}
define command {{
    command_name check_text
    command_line $USER1$/check_text $ARG1$ $ARG2$
}}
define host {{
    host_name {HOST_DOWN}
    address 127.0.0.1
    check_command check_text!{scratch.path('host-output')}!{scratch.path('host-status')}
{common}}}
define host {{
    host_name {HOST_UP}
    address 127.0.0.1
    check_command check_text!{scratch.path('up-output')}!{scratch.path('up-status')}
{common}}}
define service {{
    host_name {HOST_UP}
    service_description {SERVICE}
    check_command check_text!{scratch.path('service-output')}!{scratch.path('service-status')}
{common}}}
{extra}""")


def nagios_contact(name, commands_suffix, user_id=None, host_options="d,u,r",
                   service_options="w,u,c,r"):
    user_id_line = f"    _tarvoxa_user_id {user_id}\n" if user_id is not None else ""
    return f"""
define contact {{
    contact_name {name}
    host_notifications_enabled 1
    service_notifications_enabled 1
    host_notification_period 24x7
    service_notification_period 24x7
    host_notification_options {host_options}
    service_notification_options {service_options}
    host_notification_commands notify-host-by-trvx{commands_suffix}
    service_notification_commands notify-service-by-trvx{commands_suffix}
{user_id_line}}}
"""


def readme_nagios_example():
    """README's contact group and templates, then its host and service that
    use them: the objects a site adds for Nagios Core or Naemon."""
    return "\n".join(readme_examples.example(README, name)
                     for name in ("nagios-tarvoxa.cfg", "nagios-hosts.cfg"))


def site_objects(state_dir):
    """What README's Nagios example meets on a site, standing in for the
    engines' sample configuration: the templates it names (linux-server and
    generic-service, notifying the contact group admins as the samples' do,
    but checking every second, at any time, and notifying once), admins with a
    contact that notifies Tarvoxa user SITE_USER_ID, the time period 24x7, and
    the check commands the templates and the example name, which take each
    object's output and status from files of `state_dir` named after it."""
    checks = ("    check_period 24x7\n    check_interval 1\n    retry_interval 1\n"
              "    max_check_attempts 1\n    notification_period 24x7\n"
              "    notification_interval 0\n    contact_groups admins\n    register 0\n")
    return f"""{TIMEPERIOD_24X7}
define command {{
    command_name check-host-alive
    command_line $USER1$/check_text {state_dir}/$HOSTNAME$.output {state_dir}/$HOSTNAME$.status
}}
define command {{
    command_name check_http
    command_line $USER1$/check_text {state_dir}/$SERVICEDESC$.output {state_dir}/$SERVICEDESC$.status
}}
define host {{
    name linux-server
    check_command check-host-alive
    notification_options d,u,r
{checks}}}
define service {{
    name generic-service
    notification_options w,u,c,r
{checks}}}
define contactgroup {{
    contactgroup_name admins
    alias Site administrators
    members site-admin
}}
{nagios_contact("site-admin", "", SITE_USER_ID)}"""


def no_warnings(check):
    """The output of `nagios -v` or `naemon -v`, checked: status 0, no
    warning, no error."""
    output = check.stdout.decode(errors="replace")
    if (check.returncode != 0 or not re.search(r"^Total Warnings: +0$", output, re.M)
            or not re.search(r"^Total Errors: +0$", output, re.M)):
        raise AssertionError(f"status {check.returncode}:\n{output}")
    return output


# Each notification Nagios Core or Naemon sends a contact is a line of its
# log; the third field of a host's (fourth of a service's) is the state, or
# the type and the state in brackets.
NOTIFICATION_LINE = re.compile(r"^\[\d+\] (HOST|SERVICE) NOTIFICATION: tarvoxa-user-7;"
                               r"(?:[^;\n]*;){1,2}?(DOWN|UP|CRITICAL|OK|[A-Z]+ \(\w+\));", re.M)
# The states that stand for a notification type.
PROBLEM_STATES = {"DOWN": "PROBLEM", "CRITICAL": "PROBLEM", "UP": "RECOVERY", "OK": "RECOVERY"}


def logged_notifications(log):
    """[(kind, notificationtype)] of the NOTIFICATION lines of a Nagios Core
    or Naemon log."""
    found = []
    for m in NOTIFICATION_LINE.finditer(log):
        state = m.group(2)
        found.append((m.group(1).lower(), PROBLEM_STATES.get(state, state.split(" ")[0])))
    return found


class Nagios(EngineScenario):
    ENGINE_BIN = NAGIOS_BIN

    def start_nagios(self, settings, contacts="tarvoxa-user-7", extra_objects="",
                     notification_interval=0):
        scratch = self.scratch
        shutil.copy(NAGIOS_DEFINITIONS, scratch.path("trvx-notify.cfg"))
        nagios_objects(scratch, contacts, extra_objects,
                       notification_interval=notification_interval)
        self.launch_nagios(settings)

    def launch_nagios(self, settings, objects=None):
        """Checks the configuration (nagios -v) and starts the engine; returns
        what the check printed."""
        scratch = self.scratch
        scratch.write("resource.cfg", f"$USER1$={scratch.plugins}\n")
        cfg = main_cfg(NAGIOS_PACKAGE_CFG, scratch,
                       dict(NAGIOS_TEST_SETTINGS, resource_file=scratch.path("resource.cfg"),
                            **settings), objects=objects)
        scratch.hand_over()  # the check reads the files as the engine's user
        check = subprocess.run([NAGIOS_BIN, "-v", cfg], capture_output=True, timeout=60)
        self.assertEqual(check.returncode, 0, check.stdout.decode(errors="replace"))
        # The relay host comes from the engine's environment.
        self.start([NAGIOS_BIN, cfg], {"TRVX_ADDRESS": self.relay_address})
        return check

    def notification_failures(self):
        """wproc's lines about a NOTIFY job that exited with status 1, the
        first line trvx-notify wrote to standard error among them."""
        return [("host" if m.group(1) == "(none)" else "service", m.group(2)) for m in re.finditer(
            r"^\[\d+\] wproc: NOTIFY job \d+ from worker Core Worker \d+ is a non-check helper "
            r"but exited with return code 1\n"
            r"\[\d+\] wproc:   host=[^;\n]+; service=([^;\n]+); contact=tarvoxa-user-7\n"
            r"\[\d+\] wproc:   early_timeout=0; exited_ok=1; wait_status=256; error_code=0;\n"
            r"\[\d+\] wproc:   stderr line 01: (.*)$", self.engine_log(), re.M)]

    def engine_log(self):
        return self.scratch.read("var/nagios.log")

    def command_pipe(self):
        return self.scratch.path("var", "nagios.cmd")

    def exact(self):
        # Nagios Core turns each ';' of plugin output into ':' itself.
        return expected_messages(self.texts, output_of=lambda s: s.replace(";", ":"))

    def run_recommended(self, illegal_chars):
        self.start_nagios({"enable_environment_macros": "1",
                           "illegal_macro_output_chars": illegal_chars},
                          contacts="tarvoxa-user-7,no-user-id",
                          extra_objects=nagios_contact("no-user-id", ""))
        self.assert_messages(self.run_problems_and_acknowledgements(), self.exact())
        self.assert_nothing_ran()
        # A contact without _tarvoxa_user_id: trvx-notify refuses the empty id.
        self.assertIn('invalid value "" for flag -user-id: parse error',
                      self.scratch.read("engine-output"))

    def test_environment_macros_without_illegal_chars(self):
        self.run_recommended(None)

    def test_environment_macros_with_sample_illegal_chars(self):
        self.run_recommended(SAMPLE_ILLEGAL_CHARS)

    def test_without_environment_macros_nothing_is_sent(self):
        """Debian's nagios.cfg as shipped (enable_environment_macros=0): the
        shell stops every notification with the message the file documents."""
        self.start_nagios({})
        guard = "NAGIOS_NOTIFICATIONTYPE: set enable_environment_macros=1"
        wait_for("both notifications refused",
                 lambda: self.scratch.read("engine-output").count(guard) >= 2, self.diagnostics)
        self.engine.stop()
        for kind in ("HOST", "SERVICE"):
            self.assertIn(f"{kind} NOTIFICATION: tarvoxa-user-7;", self.engine_log())
        # nagios.log has the shell's message too.
        self.assertEqual(self.engine_log().count(f"wproc:   stderr line 01: /bin/sh: 1: {guard}"),
                         2, self.diagnostics())
        self.assertEqual(self.relay.messages(), [])
        self.assert_nothing_ran()

    def test_readme_example_notifies(self):
        """README's contact group, templates, host and service, beside the
        shipped file and stand-ins for the sample's templates: the host and
        the service notify the Tarvoxa user and the site's admins."""
        scratch = self.scratch
        example = readme_nagios_example()
        host, service = self.prepare_readme_state(example)
        shutil.copy(NAGIOS_DEFINITIONS, scratch.path("trvx-notify.cfg"))
        scratch.write("tarvoxa.cfg", example)
        scratch.write("site.cfg", site_objects(scratch.path("state")))
        check = self.launch_nagios({"enable_environment_macros": "1"}, objects=[
            f"cfg_file={scratch.path(name)}" for name in ("site.cfg", "trvx-notify.cfg",
                                                          "tarvoxa.cfg")])
        no_warnings(check)
        self.check_readme_example(host, service, [USER_ID, SITE_USER_ID])

    def test_readme_example_in_the_sample_configuration(self):
        """README's blocks and the shipped file in conf.d of Debian's
        nagios.cfg, beside the sample objects it names (templates, contacts,
        commands, localhost): nagios4 -v finds no warning and no error."""
        scratch = self.scratch
        conf_d = scratch.path("conf.d")
        os.mkdir(conf_d)
        shutil.copy(NAGIOS_DEFINITIONS, os.path.join(conf_d, "trvx-notify.cfg"))
        scratch.write("conf.d/tarvoxa.cfg", readme_nagios_example())
        with open(NAGIOS_PACKAGE_CFG, encoding="utf-8") as f:
            objects = re.findall(r"^cfg_(?:file|dir)=.*$", f.read(), re.M)
        self.assertIn("cfg_dir=/etc/nagios4/conf.d", objects)
        objects = [line if line != "cfg_dir=/etc/nagios4/conf.d" else f"cfg_dir={conf_d}"
                   for line in objects]
        # Debian's resource.cfg sets $USER1$ so; only its owners may read it.
        scratch.write("resource.cfg", "$USER1$=/usr/lib/nagios/plugins\n")
        cfg = main_cfg(NAGIOS_PACKAGE_CFG, scratch, {"resource_file": scratch.path("resource.cfg")},
                       objects=objects)
        scratch.hand_over()
        output = no_warnings(subprocess.run([NAGIOS_BIN, "-v", cfg], capture_output=True,
                                            timeout=60))
        self.assertRegex(output, r"Checked [2-9]\d* contact groups")

    def test_relay_down(self):
        self.relay.stop()
        self.start_nagios({"enable_environment_macros": "1"},
                          notification_interval=INTERVAL_SECONDS)
        self.run_relay_down()

    def test_fallback_with_sample_illegal_chars(self):
        """The quoted fallback commands: safe, and the listed characters are
        removed from the output, author and comment."""
        self.start_nagios({"illegal_macro_output_chars": SAMPLE_ILLEGAL_CHARS},
                          contacts="fallback-user",
                          extra_objects=nagios_contact("fallback-user", "-quoted", USER_ID))
        strip = lambda s: strip_chars(s, SAMPLE_ILLEGAL_CHARS)  # noqa: E731
        expected = expected_messages(self.texts, output_of=lambda s: strip(s.replace(";", ":")),
                                     ack_text=strip)
        self.assertEqual(expected[("PROBLEM", "host")]["output"],
                         f"DOWN - cant reach HOME \\ db touch {self.scratch.canary}/output-backtick "
                         f"é€😀  x: touch {self.scratch.canary}/output-semicolon: echo  "
                         f"(touch {self.scratch.canary}/output-subst)")
        self.assert_messages(self.run_problems_and_acknowledgements(), expected)
        self.assert_nothing_ran()

    def test_fallback_without_illegal_chars_loses_and_injects(self):
        """What the file warns of, with ' missing from illegal_macro_output_chars:
        the quoted fallback loses a notification whose output holds an
        apostrophe, and an acknowledgement comment that closes the quote runs
        a command. (This also shows that the canary catches a command that
        runs.)"""
        self.scratch.write("host-output", "DOWN - can't reach")
        self.scratch.write("service-output", "CRITICAL - down")
        self.start_nagios({"illegal_macro_output_chars": None}, contacts="fallback-user",
                          extra_objects=nagios_contact("fallback-user", "-quoted", USER_ID))
        self.await_messages({("PROBLEM", "service")})
        wait_for("the host notification to fail", lambda: "Unterminated quoted string" in
                 self.scratch.read("engine-output"), self.diagnostics)
        send_external_commands(self.command_pipe(), [
            f"ACKNOWLEDGE_SVC_PROBLEM;{HOST_UP};{SERVICE};2;1;0;admin;"
            f"'; touch {self.scratch.canary}/comment-quote; echo '"], self.diagnostics)
        wait_for("the injected command to run",
                 lambda: self.scratch.canary_files() == ["comment-quote"], self.diagnostics)
        self.engine.stop()
        # The host PROBLEM was lost; the acknowledgement ran trvx-notify
        # without the --user-id that followed the comment, so it sent nothing.
        self.assertEqual([key_of(m) for m in self.relay.messages()], [("PROBLEM", "service")])


# ---- Naemon ----

# Naemon removes these from every macro it cleans, whatever
# illegal_macro_output_chars says: the control characters (src/naemon/macros.c,
# init_macros).
CONTROL_CHARS = "".join(chr(c) for c in range(1, 32)) + "\x7f"
# A downtime that outlasts the test, and one that ends within it.
LONG_DOWNTIME_SECONDS = 3600
SHORT_DOWNTIME_SECONDS = 3
# Passive check results that change the state at each result: enough of them
# to start the flapping (Naemon's sample thresholds), and steady ones to stop it.
CHANGING_RESULTS = 12
STEADY_RESULTS = 25


def naemon_prefix():
    """Where tests/engines/naemon_build.py installs Naemon for this clone."""
    return naemon_build.prefix_of(NAEMON_SOURCE, NAEMON_CACHE)


def naemon_texts(canary):
    """The hostile texts, with a tab in the outputs and the comment: a
    control character, which Naemon always removes from what it cleans."""
    t = texts(canary)
    for name in ("host_output", "service_output", "comment"):
        t[name] = t[name].replace(" <&>", "\t<&>", 1)
    return t


def recovered(t):
    """The texts of the checks once host and service are fine again."""
    return dict(t, host_output=t["host_output"].replace("DOWN - ", "UP - ", 1),
                service_output=t["service_output"].replace("CRITICAL - ", "OK - ", 1))


class PackageLayout:
    """Naemon as its Debian packages install it and trvx-notify as ours does,
    seen only by the commands that argv() wraps: each runs in a mount
    namespace of its own, where /etc, /usr, /var and /run are overlays whose
    changes land in upper directories of a scratch directory. Between those
    runs the test reads and writes the upper directories (file()) as they
    stand (not while a command runs: the overlays may not see a change made
    below them then). Needs root."""

    ROOTS = ("etc", "usr", "var", "run")
    MOUNT = ('set -e; upper=$1; work=$2; shift 2; for d in etc usr var run; do '
             'mount -t overlay overlay -o "lowerdir=/$d,upperdir=$upper/$d,workdir=$work/$d" '
             '"/$d"; done; ldconfig; exec "$@"')
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="trvx-naemon-layout-")
        os.chmod(self.root, 0o755)
        self.upper, self.work = os.path.join(self.root, "upper"), os.path.join(self.root, "work")
        for root in self.ROOTS:
            os.makedirs(os.path.join(self.work, root))
            upper = os.path.join(self.upper, root)
            os.makedirs(upper)
            st = os.stat("/" + root)  # the overlay's top takes the upper directory's owner and mode
            os.chown(upper, st.st_uid, st.st_gid)
            os.chmod(upper, stat.S_IMODE(st.st_mode))

    def file(self, path):
        return os.path.join(self.upper, path.lstrip("/"))

    def mkdir(self, path, owner=(0, 0), mode=None):
        """Makes `path` and the directories above it that the upper
        directory lacks, each with the mode of the real one if there is one
        (else 0o755) unless `mode` is given."""
        if mode is None:
            mode = stat.S_IMODE(os.stat(path).st_mode) if os.path.isdir(path) else 0o755
        parent = os.path.dirname(path)
        if parent != "/" and not os.path.isdir(self.file(parent)):
            self.mkdir(parent)
        if not os.path.isdir(self.file(path)):
            os.mkdir(self.file(path))
        os.chown(self.file(path), *owner)
        os.chmod(self.file(path), mode)

    def put(self, path, text=None, source=None, owner=(0, 0), mode=0o644):
        """Writes a file, a whole new one in the old one's place (a reader
        sees the old or the new text), with `text` or a copy of `source`."""
        self.mkdir(os.path.dirname(path))
        replace_file(self.file(path), text, source, mode, owner)

    def argv(self, argv):
        return (["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", self.MOUNT,
                 "package-layout", self.upper, self.work] + argv)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def free_id(taken):
    """A system user or group id (below 1000) that nothing uses yet."""
    for candidate in range(999, 100, -1):
        if candidate not in taken:
            return candidate
    raise AssertionError("no free system id")


def install_packages(layout, prefix):
    """What the Naemon and trvx-notify packages put on a system: Naemon's
    build (its DESTDIR tree, as debian/rules installs it), what Naemon's
    postinst and links add (the user naemon, the sample conf.d, the
    directories Naemon writes, /usr/lib/naemon/plugins as a link to
    /usr/lib/nagios/plugins, /etc/default/naemon), trvx-notify and its Naemon
    definitions where our .deb puts them. Returns the naemon user's (uid, gid)."""
    uid = free_id({p.pw_uid for p in pwd.getpwall()} | {g.gr_gid for g in grp.getgrall()})
    naemon = (uid, uid)
    for name, line in (("passwd", f"naemon:x:{uid}:{uid}::/var/lib/naemon:/usr/sbin/nologin\n"),
                       ("group", f"naemon:x:{uid}:\n")):
        with open(f"/etc/{name}", encoding="utf-8") as f:
            layout.put(f"/etc/{name}", f.read() + line)
    for top in ("etc", "usr"):
        for base, dirs, files in os.walk(os.path.join(prefix, top)):
            target = "/" + os.path.relpath(base, prefix)
            layout.mkdir(target)
            for name in files:
                source = os.path.join(base, name)
                if os.path.islink(source):
                    os.symlink(os.readlink(source), layout.file(os.path.join(target, name)))
                else:
                    layout.put(os.path.join(target, name), source=source,
                               mode=stat.S_IMODE(os.stat(source).st_mode))
    for path in ("/etc/naemon/naemon.cfg", "/etc/naemon/resource.cfg"):
        os.chown(layout.file(path), *naemon)
    os.chmod(layout.file("/etc/naemon/resource.cfg"), 0o640)
    for base, dirs, files in os.walk(layout.file("/etc/naemon/conf.d")):
        for name in [base] + [os.path.join(base, n) for n in files]:
            os.chown(name, *naemon)
    layout.mkdir("/etc/naemon/module-conf.d")
    for path, mode in (("/var/lib/naemon", 0o755), ("/var/cache/naemon", 0o755),
                       ("/var/cache/naemon/checkresults", 0o2775), ("/var/log/naemon", 0o755),
                       ("/var/log/naemon/archives", 0o755), ("/run/naemon", 0o755)):
        layout.mkdir(path, owner=naemon, mode=mode)
    layout.mkdir("/usr/lib/naemon")
    os.symlink("/usr/lib/nagios/plugins", layout.file("/usr/lib/naemon/plugins"))
    layout.put("/etc/default/naemon", "# The environment of Naemon's systemd unit.\n")
    layout.put("/usr/lib/nagios/plugins/trvx-notify", source=NOTIFY_BIN, mode=0o755)
    layout.put("/usr/share/trvx-notify/naemon/trvx-notify.cfg", source=NAEMON_DEFINITIONS)
    return naemon


def with_settings(cfg_text, settings):
    """A main configuration file's text with `settings` in place of the
    lines that set the same keys."""
    lines = [line for line in cfg_text.split("\n")
             if not re.match(r"(\w+)=", line) or line.split("=", 1)[0] not in settings]
    return "\n".join(lines + [f"{k}={v}" for k, v in settings.items()]) + "\n"


class Naemon(EngineScenario):
    """Naemon Core built from its source (engine.naemon_build), running the
    shipped contrib/naemon definitions as the user nagios from a scratch
    directory, and (test_readme_example_in_package_layout) as the user naemon
    in the layout of Naemon's packages."""

    def setUp(self):
        self.assertTrue(os.path.isfile(NAEMON_SOURCE), f"no Naemon source at {NAEMON_SOURCE!r} "
                        "(CMake variable TRVX_NAEMON_SOURCE)")
        self.prefix = naemon_prefix()
        self.assertTrue(naemon_build.finished(self.prefix),
                        f"no finished Naemon build in {self.prefix}: the test engine.naemon_build "
                        "makes it (ctest runs it before these)")
        self.ENGINE_BIN = os.path.join(self.prefix, naemon_build.NAEMON_BIN)
        super().setUp()
        self.texts = naemon_texts(self.scratch.canary)
        self.scratch.write("host-output", self.texts["host_output"])
        self.scratch.write("service-output", self.texts["service_output"])

    def package_cfg(self):
        return os.path.join(self.prefix, naemon_build.NAEMON_CFG)

    def library_path(self):
        """The build's libnaemon, which its naemon loads, lies outside the
        system's library directories."""
        return {"LD_LIBRARY_PATH": naemon_build.library_dir(self.prefix)}

    def as_engine_user(self, argv):
        """Naemon refuses to start as root: as root, it starts as the user
        nagios; as the root of a user namespace, which has no other user,
        it is told to go on."""
        if real_root():
            user, group = engine_account()
            return ["setpriv", f"--reuid={user}", f"--regid={group}", "--init-groups", "--"] + argv
        if os.getuid() == 0:
            return argv[:1] + ["--allow-root"] + argv[1:]
        return argv

    def start_naemon(self, settings, contacts="tarvoxa-user-7", extra_objects="",
                     check_settings="", notification_interval=0):
        scratch = self.scratch
        scratch.write("resource.cfg", f"$USER1$={scratch.plugins}\n")
        shutil.copy(NAEMON_DEFINITIONS, scratch.path("trvx-notify.cfg"))
        nagios_objects(scratch, contacts, extra_objects, check_settings, notification_interval)
        cfg = main_cfg(self.package_cfg(), scratch,
                       dict(ENGINE_TEST_SETTINGS, resource_file=scratch.path("resource.cfg"),
                            **settings), account_keys=())
        scratch.hand_over()
        check = subprocess.run(self.as_engine_user([self.ENGINE_BIN, "-v", cfg]),
                               capture_output=True, timeout=60,
                               env=dict(os.environ, **self.library_path()))
        self.assertEqual(check.returncode, 0, check.stdout.decode(errors="replace"))
        self.start(self.as_engine_user([self.ENGINE_BIN, cfg]),
                   dict(self.library_path(), TRVX_ADDRESS=self.relay_address))

    def notification_failures(self):
        return [(m.group(1), m.group(2)) for m in re.finditer(
            r"^\[\d+\] Warning: Notification command for contact 'tarvoxa-user-7' about "
            r"(host|service) '[^'\n]*' exited with exit code 1\. stdout: '\(empty\)', "
            r"stderr: '(.*)\n'$", self.engine_log(), re.M)]

    layout = None  # a PackageLayout, when the test runs Naemon in it

    def send(self, lines):
        """Once Naemon has initialized: its command file worker opens the pipe
        before the objects' state is read, and Naemon acts on commands that
        come while it still connects its workers. A flapping start processed
        that early was seen to send no notification at all.
        In the package layout, through the engine's own mount namespace:
        the pipe that the upper directory holds is not the one Naemon reads
        through the overlay."""
        wait_for("Naemon to initialize", self.initialized, self.diagnostics)
        if not self.layout:
            return super().send(lines)
        data = external_commands(lines)
        sent = subprocess.run(["nsenter", f"--target={self.engine.process.pid}", "--mount", "--",
                               "sh", "-c", 'cat > "$1"', "send", "/var/lib/naemon/naemon.cmd"],
                              input=data, capture_output=True, timeout=WAIT_SECONDS)
        self.assertEqual(sent.returncode, 0, sent.stderr.decode(errors="replace"))


    def initialized(self):
        return "] Naemon successfully initialized (PID=" in self.engine_log()

    def engine_log(self):
        if self.layout:
            try:
                with open(self.layout.file("/var/log/naemon/naemon.log"), encoding="utf-8",
                          errors="replace") as f:
                    return f.read()
            except FileNotFoundError:
                return ""  # not yet written, as Scratch.read has it
        return self.scratch.read("var/naemon.log")

    def command_pipe(self):
        if self.layout:
            return self.layout.file("/var/lib/naemon/naemon.cmd")
        return self.scratch.path("var", "naemon.cmd")

    def each_kind(self, types):
        return {(notification_type, kind) for notification_type in types
                for kind in ("host", "service")}

    def cleaned(self, text):
        return strip_chars(text, SAMPLE_ILLEGAL_CHARS + CONTROL_CHARS)

    def output(self, text):
        # Naemon turns each ';' of plugin output into ':' itself.
        return self.cleaned(text.replace(";", ":"))

    def expected(self, notification_type, t=None, ack=False, state=None):
        """Host and service message of a type: outputs cleaned, author and
        comment cleaned for an acknowledgement, empty otherwise."""
        t = t or self.texts
        author, comment = ((self.cleaned(t["author"]), self.cleaned(t["comment"])) if ack
                           else ("", ""))
        return {(notification_type, kind): message(
            kind, notification_type, self.output(t[f"{kind}_output"]), author, comment,
            None if state is None else state[kind]) for kind in ("host", "service")}

    def assert_sample_illegal_chars(self):
        """These tests run the value Naemon's sample naemon.cfg ships."""
        with open(self.package_cfg(), encoding="utf-8") as f:
            self.assertIn(f"\nillegal_macro_output_chars={SAMPLE_ILLEGAL_CHARS}\n", f.read())

    def test_problems_custom_acknowledgements_recoveries(self):
        """PROBLEM, then a CUSTOM notification and an acknowledgement with
        hostile author and comment, then RECOVERY, for a host and a service.
        A contact without _tarvoxa_user_id is refused by trvx-notify."""
        self.assert_sample_illegal_chars()
        self.start_naemon({}, contacts="tarvoxa-user-7,no-user-id",
                          extra_objects=nagios_contact("no-user-id", ""))
        t = self.texts
        self.await_messages(self.each_kind(["PROBLEM"]))
        self.send([f"SEND_CUSTOM_HOST_NOTIFICATION;{HOST_DOWN};0;{t['author']};{t['comment']}",
                   f"SEND_CUSTOM_SVC_NOTIFICATION;{HOST_UP};{SERVICE};0;{t['author']};"
                   f"{t['comment']}"])
        self.await_messages(self.each_kind(["CUSTOM"]))
        self.acknowledge(t)
        self.await_messages(self.each_kind(["ACKNOWLEDGEMENT"]))
        self.recover(t)
        self.await_messages(self.each_kind(["RECOVERY"]))
        self.engine.stop()
        expected = {**self.expected("PROBLEM"), **self.expected("CUSTOM"),
                    **self.expected("ACKNOWLEDGEMENT", ack=True),
                    **self.expected("RECOVERY", recovered(t), state={"host": 0, "service": 0})}
        self.assertEqual(expected[("ACKNOWLEDGEMENT", "service")]["ackcomment"],
                         f"its x; touch {self.scratch.canary}/comment-semicolon; echo  "
                         f"(touch {self.scratch.canary}/comment-subst) \\ dq touch "
                         f"{self.scratch.canary}/comment-backtick é€😀")
        self.assert_messages(self.relay.messages(), expected)
        self.assert_nothing_ran()
        self.assertIn("invalid value \"$_CONTACTTARVOXA_USER_ID$\" for flag -user-id: parse error",
                      self.engine_log())

    def test_downtimes(self):
        """A downtime that is cancelled, then one that ends; author and
        comment are hostile (and not passed)."""
        self.start_naemon({})
        t = self.texts
        self.await_messages(self.each_kind(["PROBLEM"]))

        def schedule(seconds):
            now = int(time.time())
            times = f"{now};{now + seconds};1;0;{seconds}"
            self.send([f"SCHEDULE_HOST_DOWNTIME;{HOST_DOWN};{times};{t['author']};{t['comment']}",
                       f"SCHEDULE_SVC_DOWNTIME;{HOST_UP};{SERVICE};{times};{t['author']};"
                       f"{t['comment']}"])
        schedule(LONG_DOWNTIME_SECONDS)
        self.await_messages(self.each_kind(["DOWNTIMESTART"]))
        self.send([f"DEL_DOWNTIME_BY_HOST_NAME;{HOST_DOWN}",
                   f"DEL_DOWNTIME_BY_HOST_NAME;{HOST_UP};{SERVICE}"])
        self.await_messages(self.each_kind(["DOWNTIMECANCELLED"]))
        schedule(SHORT_DOWNTIME_SECONDS)
        self.await_messages(self.each_kind(["DOWNTIMEEND"]))
        self.engine.stop()
        expected = {}
        for notification_type in ("PROBLEM", "DOWNTIMESTART", "DOWNTIMECANCELLED", "DOWNTIMEEND"):
            expected.update(self.expected(notification_type))
        self.assert_messages(self.relay.messages(), expected,
                             counts={k: 2 for k in self.each_kind(["DOWNTIMESTART"])})
        self.assert_nothing_ran()

    def test_flapping(self):
        """Passive check results that change state at every result start the
        flapping, steady ones stop it, and switching flap detection off while
        they flap ends it. The contact takes only flapping notifications, so
        the PROBLEM and RECOVERY notifications of each change stay out."""
        self.start_naemon({}, contacts="flapping-user",
                          extra_objects=nagios_contact("flapping-user", "", USER_ID, "f", "f"),
                          check_settings="    active_checks_enabled 0\n")
        t = self.texts

        def results(host_states, service_states):
            lines = []
            for host_state, service_state in zip(host_states, service_states):
                lines += [f"PROCESS_HOST_CHECK_RESULT;{HOST_DOWN};{host_state};{t['host_output']}",
                          f"PROCESS_SERVICE_CHECK_RESULT;{HOST_UP};{SERVICE};{service_state};"
                          f"{t['service_output']}"]
            self.send(lines)
        pairs = CHANGING_RESULTS // 2
        results([1, 0] * pairs, [2, 0] * pairs)
        self.await_messages(self.each_kind(["FLAPPINGSTART"]))
        results([1] * STEADY_RESULTS, [2] * STEADY_RESULTS)
        self.await_messages(self.each_kind(["FLAPPINGSTOP"]))
        # Again, ending in the problem state, which the FLAPPINGDISABLED
        # notifications then carry.
        results([0, 1] * pairs, [0, 2] * pairs)
        self.await_messages(self.each_kind(["FLAPPINGSTART"]), times=2)
        self.send([f"DISABLE_HOST_FLAP_DETECTION;{HOST_DOWN}",
                   f"DISABLE_SVC_FLAP_DETECTION;{HOST_UP};{SERVICE}"])
        self.await_messages(self.each_kind(["FLAPPINGDISABLED"]))
        self.engine.stop()
        expected = {**self.expected("FLAPPINGSTART", state={"host": (0, 1), "service": (0, 2)}),
                    **self.expected("FLAPPINGSTOP"), **self.expected("FLAPPINGDISABLED")}
        self.assert_messages(self.relay.messages(), expected,
                             counts={k: 2 for k in self.each_kind(["FLAPPINGSTART"])})
        self.assert_nothing_ran()

    def test_without_illegal_chars_loses_and_injects(self):
        """What the file warns of, with illegal_macro_output_chars unset:
        plugin output holding an apostrophe loses the notification, and an
        acknowledgement comment that closes the quote runs a command. A
        custom notification's comment is not passed, so the same text there
        runs nothing. (This also shows that the canary catches a command
        that runs.)"""
        self.scratch.write("host-output", "DOWN - can't reach")
        self.scratch.write("service-output", "CRITICAL - down")
        self.start_naemon({"illegal_macro_output_chars": None})
        self.await_messages({("PROBLEM", "service")})
        wait_for("the host notification to fail", lambda: "Unterminated quoted string" in
                 self.engine_log(), self.diagnostics)
        injection = "'; touch {}/{}; echo '"
        self.send([f"SEND_CUSTOM_SVC_NOTIFICATION;{HOST_UP};{SERVICE};0;O'Brien;"
                   + injection.format(self.scratch.canary, "custom-quote")])
        self.await_messages({("CUSTOM", "service")})
        self.send([f"ACKNOWLEDGE_SVC_PROBLEM;{HOST_UP};{SERVICE};2;1;0;admin;"
                   + injection.format(self.scratch.canary, "comment-quote")])
        wait_for("the injected command to run",
                 lambda: self.scratch.canary_files() == ["comment-quote"], self.diagnostics)
        self.engine.stop()
        # The host PROBLEM was lost; the acknowledgement ran trvx-notify
        # without the --user-id that followed the comment, so it sent nothing.
        self.assertEqual([key_of(m) for m in self.relay.messages()],
                         [("PROBLEM", "service"), ("CUSTOM", "service")])
        self.assertEqual(self.scratch.canary_files(), ["comment-quote"])

    def test_relay_down(self):
        self.relay.stop()
        self.start_naemon({}, notification_interval=INTERVAL_SECONDS)
        self.run_relay_down()

    def test_readme_example_in_package_layout(self):
        """Naemon and trvx-notify installed as their packages install them,
        and README's set-up followed: the shipped file and README's blocks in
        /etc/naemon/conf.d, TRVX_ADDRESS in /etc/default/naemon. Among
        Naemon's sample objects, naemon -v (as the user naemon) finds no
        warning and no error; with the samples' templates replaced by
        stand-ins (site_objects), Naemon runs as naemon and the README
        example's host and service notify the Tarvoxa user and the site's
        admins."""
        if not real_root():
            self.skipTest(PACKAGE_LAYOUT_NEEDS)
        self.layout = layout = PackageLayout()
        self.addCleanup(layout.remove)
        naemon = install_packages(layout, self.prefix)
        # README's commands: the definitions and the objects into conf.d,
        # the relay host into the unit's environment file.
        example = readme_nagios_example()
        shutil.copy(layout.file("/usr/share/trvx-notify/naemon/trvx-notify.cfg"),
                    layout.file("/etc/naemon/conf.d/trvx-notify.cfg"))
        layout.put("/etc/naemon/conf.d/tarvoxa.cfg", example, owner=naemon)
        with open(layout.file("/etc/default/naemon"), "a", encoding="utf-8") as f:
            f.write(f"TRVX_ADDRESS={self.relay_address}\n")
        with open(layout.file("/etc/naemon/naemon.cfg"), encoding="utf-8") as f:
            cfg = f.read()
        self.assertIn(f"\nillegal_macro_output_chars={SAMPLE_ILLEGAL_CHARS}\n", cfg)
        self.assertRegex(cfg, r"(?m)^cfg_dir=/etc/naemon/conf\.d$")
        as_naemon = ["setpriv", "--reuid=naemon", "--regid=naemon", "--init-groups", "--"]
        check = layout.argv(as_naemon + ["/usr/bin/naemon", "-v", "/etc/naemon/naemon.cfg"])
        output = no_warnings(subprocess.run(check, capture_output=True, timeout=60))
        self.assertRegex(output, r"Checked [2-9]\d* contact groups")

        # The site's own objects in place of the samples, checks every second.
        conf_d = layout.file("/etc/naemon/conf.d")
        for name in os.listdir(conf_d):
            if name not in ("trvx-notify.cfg", "tarvoxa.cfg"):
                path = os.path.join(conf_d, name)
                shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
        # The site's check commands read their state from the scratch
        # directory, which the test changes while Naemon runs.
        host, service = self.prepare_readme_state(example)
        layout.put("/etc/naemon/conf.d/site.cfg", site_objects(self.scratch.path("state")),
                   owner=naemon)
        layout.put("/etc/naemon/naemon.cfg", with_settings(cfg, ENGINE_TEST_SETTINGS),
                   owner=naemon)
        layout.put("/usr/lib/nagios/plugins/check_text", source=self.scratch.path("plugins",
                                                                                 "check_text"),
                   mode=0o755)
        no_warnings(subprocess.run(check, capture_output=True, timeout=60))
        # As systemd starts it: the environment from /etc/default/naemon.
        with open(layout.file("/etc/default/naemon"), encoding="utf-8") as f:
            env = dict(re.findall(r"^(\w+)=(.*)$", f.read(), re.M))
        self.start(layout.argv(as_naemon + ["/usr/bin/naemon", "/etc/naemon/naemon.cfg"]), env)
        self.check_readme_example(host, service, [USER_ID, SITE_USER_ID])
        self.assertIn(f"SERVICE NOTIFICATION: tarvoxa-user-7;{host};{service};CRITICAL;",
                      self.engine_log())


PACKAGE_LAYOUT_NEEDS = ("needs root: the layout of Naemon's packages is mounted in a mount "
                        "namespace, and Naemon runs there as a user naemon of its own")


# ---- Icinga 2 ----


def icinga2_shipped(relay_address, interval=None):
    """The shipped file with the relay host set the way the file says (its
    vars.trvx_address) and, given an `interval`, that interval set on its
    apply Notification rules."""
    with open(ICINGA2_DEFINITIONS, encoding="utf-8") as f:
        shipped = f.read()
    setting = 'vars.trvx_address = "127.0.0.1"'
    if shipped.count(setting) != 1:
        raise AssertionError(f"{ICINGA2_DEFINITIONS} must hold {setting!r} once")
    shipped = shipped.replace(setting, f'vars.trvx_address = "{relay_address}"')
    if interval:
        rules = re.findall(r'^apply Notification "[^"]+" to \w+ \{$', shipped, re.M)
        if len(rules) != 2:
            raise AssertionError(f"{ICINGA2_DEFINITIONS}: expected two apply rules: {rules}")
        for rule in rules:
            shipped = shipped.replace(rule, f"{rule}\n  interval = {interval}")
    return shipped


def icinga2_config(scratch, relay_address, objects, interval=None):
    """A main file holding the components the tests need and `objects`, and
    including the shipped file (icinga2_shipped)."""
    scratch.write("trvx-notify.conf", icinga2_shipped(relay_address, interval))
    for d in ("var", "log", "cache", "spool", "run"):
        os.makedirs(scratch.path(d), exist_ok=True)
    return scratch.write("icinga2.conf", f"""
const PluginDir = "{scratch.plugins}"
object CheckerComponent "checker" {{}}
object NotificationComponent "notification" {{}}
object FileLogger "main" {{
  path = "{scratch.path('log', 'icinga2.log')}"
  severity = "information"
}}
object ExternalCommandListener "command" {{
  command_path = "{scratch.path('run', 'icinga2.cmd')}"
}}
{objects}
include "{scratch.path('trvx-notify.conf')}"
""")


ICINGA2_CHECKS = ("  max_check_attempts = 1\n  check_interval = 1s\n  retry_interval = 1s\n")


def icinga2_objects(scratch):
    """The test's own objects: a DOWN host, an UP host with a CRITICAL
    service, and users without a Tarvoxa id."""
    checks = '  check_command = "text"\n' + ICINGA2_CHECKS
    return f"""
object CheckCommand "text" {{
  command = [ PluginDir + "/check_text", "$text_file$", "$text_status$" ]
}}
object Host "{HOST_DOWN}" {{
{checks}  vars.text_file = "{scratch.path('host-output')}"
  vars.text_status = "{scratch.path('host-status')}"
  vars.notify_tarvoxa = true
}}
object Host "{HOST_UP}" {{
{checks}  vars.text_file = "{scratch.path('up-output')}"
  vars.text_status = "{scratch.path('up-status')}"
}}
object Service "{SERVICE}" {{
  host_name = "{HOST_UP}"
{checks}  vars.text_file = "{scratch.path('service-output')}"
  vars.text_status = "{scratch.path('service-status')}"
  vars.notify_tarvoxa = true
}}
/* Users without a Tarvoxa id: one with no custom variables at all, one with
 * another variable. Neither may be notified. */
object User "no-vars" {{}}
object User "other-vars" {{
  vars.pager = "555-0100"
}}
apply Notification "trvx-host-missing-id" to Host {{
  command = "trvx-host-notification"
  users = [ "no-vars", "other-vars" ]
  assign where host.vars.notify_tarvoxa == true
}}
"""


def icinga2_site_objects(state_dir):
    """What README's Icinga 2 example meets on a site, standing in for the
    sample configuration: the templates generic-host and generic-service,
    checking every second, and the check commands hostalive and http, which
    take each object's output and status from files of `state_dir` named
    after it."""
    return f"""
object CheckCommand "hostalive" {{
  command = [ PluginDir + "/check_text", "{state_dir}/$host.name$.output",
              "{state_dir}/$host.name$.status" ]
}}
object CheckCommand "http" {{
  command = [ PluginDir + "/check_text", "{state_dir}/$service.name$.output",
              "{state_dir}/$service.name$.status" ]
}}
template Host "generic-host" {{
  check_command = "hostalive"
{ICINGA2_CHECKS}}}
template Service "generic-service" {{
{ICINGA2_CHECKS}}}
"""


ICINGA2_SAMPLE = "/etc/icinga2"


class Icinga2(EngineScenario):
    ENGINE_BIN = ICINGA2_BIN

    def defines(self):
        """Icinga 2's paths in the scratch directory, its account the engine's."""
        scratch = self.scratch
        user, group = engine_account()
        return [f"-D{k}={v}" for k, v in {
            "DataDir": scratch.path("var"), "LogDir": scratch.path("log"),
            "CacheDir": scratch.path("cache"), "SpoolDir": scratch.path("spool"),
            "InitRunDir": scratch.path("run"), "RunAsUser": user, "RunAsGroup": group}.items()]

    def start_icinga2(self, daemon_env, objects=None, interval=None):
        cfg = icinga2_config(self.scratch, self.relay_address,
                             icinga2_objects(self.scratch) if objects is None else objects,
                             interval)
        self.start([ICINGA2_BIN, "daemon", "-c", cfg] + self.defines(), daemon_env)

    def run_icinga2(self, daemon_env):
        self.start_icinga2(daemon_env)
        received = self.run_problems_and_acknowledgements()
        self.assert_messages(received, expected_messages(self.texts))
        self.assert_nothing_ran()
        log = self.engine_log()
        for user in ("no-vars", "other-vars"):
            with self.subTest(user=user):
                self.assertIn(f"Error: user '{user}' has no vars.tarvoxa_user_id", log)

    def engine_log(self):
        return self.scratch.read("log/icinga2.log")

    def command_pipe(self):
        return self.scratch.path("run", "icinga2.cmd")

    def notification_attempts(self):
        # A notification is named HOST!NAME, or HOST!SERVICE!NAME.
        return [("service" if m.group(2).count("!") == 2 else "host", m.group(1).upper())
                for m in re.finditer(r"information/Notification: Sending (?:reminder )?'(\w+)' "
                                     r"notification '([^']*)' for user 'tarvoxa-user-7'$",
                                     self.engine_log(), re.M)]

    def notification_failures(self):
        return [("service" if "!" in m.group(1) else "host", m.group(2)) for m in re.finditer(
            r"warning/PluginNotificationTask: Notification command for object '([^']*)' "
            r"\(PID: \d+, arguments: .*\) terminated with exit code 1, output: (.*)$",
            self.engine_log(), re.M)]

    def test_without_trvx_address_of_its_own(self):
        self.run_icinga2({})

    def test_with_trvx_address_of_its_own(self):
        """Icinga 2's own TRVX_ADDRESS points elsewhere: the file's
        vars.trvx_address still decides."""
        decoy = Relay(self.decoy_address)
        self.addCleanup(decoy.close)
        self.run_icinga2({"TRVX_ADDRESS": self.decoy_address})
        self.assertEqual(decoy.messages(), [])

    def test_relay_down(self):
        self.relay.stop()
        self.start_icinga2({}, interval=f"{INTERVAL_SECONDS}s")
        self.run_relay_down()

    def test_readme_example_notifies(self):
        """README's host and service, beside the shipped file and stand-ins
        for the sample's templates: both notify the Tarvoxa user."""
        example = readme_examples.example(README, "icinga2-hosts.conf")
        host, service = self.prepare_readme_state(example)
        self.start_icinga2({}, objects=icinga2_site_objects(self.scratch.path("state")) + example)
        self.check_readme_example(host, service, [USER_ID])

    def test_readme_example_in_the_sample_configuration(self):
        """README's block and the shipped file in conf.d of a copy of
        Debian's /etc/icinga2: icinga2 daemon -C accepts them, warning about
        nothing."""
        if not os.access(os.path.join(ICINGA2_SAMPLE, "icinga2.conf"), os.R_OK):
            self.skipTest(ICINGA2_SAMPLE_NEEDS)
        etc = self.scratch.path("icinga2")
        shutil.copytree(ICINGA2_SAMPLE, etc, symlinks=True)
        self.scratch.write("icinga2/conf.d/trvx-notify.conf", icinga2_shipped("127.0.0.1"))
        example = readme_examples.example(README, "icinga2-hosts.conf")
        self.scratch.write("icinga2/conf.d/tarvoxa-hosts.conf", example)
        for d in ("var", "log", "cache", "spool", "run"):
            os.makedirs(self.scratch.path(d), exist_ok=True)
        self.scratch.hand_over()
        check = subprocess.run([ICINGA2_BIN, "daemon", "-C", "-c",
                                os.path.join(etc, "icinga2.conf")] + self.defines(),
                               capture_output=True, timeout=120)
        output = check.stdout.decode(errors="replace") + check.stderr.decode(errors="replace")
        self.assertEqual(check.returncode, 0, output)
        self.assertIn("Finished validating the configuration file(s).", output)
        self.assertNotRegex(output, r"(warning|critical)/", output)
        # The notifications the shipped rules give README's host and service.
        listed = subprocess.run([ICINGA2_BIN, "object", "list", "--type", "Notification"]
                                + self.defines(), capture_output=True, timeout=120)
        self.assertEqual(listed.returncode, 0, listed.stderr.decode(errors="replace"))
        names = set(re.findall(r"^Object '([^']*)' of type 'Notification':$",
                               listed.stdout.decode(errors="replace"), re.M))
        host, service = readme_examples.host_and_service(example)
        self.assertLessEqual({f"{host}!trvx-host", f"{host}!{service}!trvx-service"}, names)


ICINGA2_SAMPLE_NEEDS = (f"cannot read {ICINGA2_SAMPLE} (Debian's Icinga 2 keeps it for root and "
                        "the group nagios)")

# Tests that need what an unprivileged run has not, and why: they report
# Skipped (exit status SKIPPED) there.
NEEDS = {
    "Naemon.test_readme_example_in_package_layout": lambda: (
        None if real_root() else PACKAGE_LAYOUT_NEEDS),
    "Icinga2.test_readme_example_in_the_sample_configuration": lambda: (
        None if os.access(os.path.join(ICINGA2_SAMPLE, "icinga2.conf"), os.R_OK)
        else ICINGA2_SAMPLE_NEEDS),
}


if __name__ == "__main__":
    if os.environ.get("TRVX_TARGET_EMULATOR"):
        print("a cross build: the engines are this machine's programs and would run the "
              "command of another architecture, which only the emulator can run: skipped",
              file=sys.stderr)
        sys.exit(naemon_build.SKIPPED)
    if any(arg.startswith("Naemon.") for arg in sys.argv[1:]) and not os.path.exists(NAEMON_SOURCE):
        print(f"no Naemon source at {NAEMON_SOURCE!r} (CMake variable TRVX_NAEMON_SOURCE): "
              "skipped", file=sys.stderr)
        sys.exit(naemon_build.SKIPPED)
    for arg in sys.argv[1:]:
        reason = NEEDS[arg]() if arg in NEEDS else None
        if reason:
            print(f"{arg}: skipped: {reason}", file=sys.stderr)
            sys.exit(naemon_build.SKIPPED)
    unittest.main(verbosity=2)
