#!/usr/bin/env python3
"""Builds Naemon Core from its source tarball for the engine tests, once per
clone.

Debian packages no Naemon, so the tests build one: the tarball is configured
as Naemon's own Debian packaging configures it (its debian/rules), built, and
installed with DESTDIR=CACHE/naemon-KEY, where KEY is a hash of the tarball
and of this file (a new tarball or new build steps make a new directory).
Under that directory the files lie where Naemon's packages put them
(usr/bin/naemon, etc/naemon/naemon.cfg naming /etc/naemon, /var/lib/naemon,
/usr/lib/naemon/plugins, ...), and libnaemon in usr/lib/MULTIARCH, which
library_dir() gives. The
build trees of the suite (build/, build-asan/) share it. An exclusive lock
(CACHE/naemon-KEY.lock) keeps two ctest processes from building at once; the
file PREFIX/built is written last, so a failed or cut-short build never looks
finished and the next run starts it afresh. It is test infrastructure: nothing
of it goes into the product.

    naemon_build.py TARBALL CACHE     builds (or finds) it and prints PREFIX

Build needs (scripts/deps installs them): autoconf automake libtool pkg-config
libglib2.0-dev gperf help2man, and a C compiler.
"""
import fcntl
import functools
import hashlib
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import time

BUILT_MARK = "built"
LOG_TAIL_LINES = 60
# The files the tests run, relative to the build's directory.
NAEMON_BIN = os.path.join("usr", "bin", "naemon")
NAEMON_CFG = os.path.join("etc", "naemon", "naemon.cfg")


@functools.lru_cache(maxsize=None)
def multiarch():
    """The Debian multiarch tuple (x86_64-linux-gnu), which names the
    packages' library directory."""
    for argv in (["dpkg-architecture", "-qDEB_HOST_MULTIARCH"], ["cc", "-print-multiarch"]):
        try:
            run = subprocess.run(argv, capture_output=True, text=True, env=build_environment())
        except OSError:
            continue
        if run.returncode == 0 and run.stdout.strip():
            return run.stdout.strip()
    raise RuntimeError("cannot tell the multiarch tuple (dpkg-architecture, cc -print-multiarch)")


def configure_options():
    """The options of override_dh_auto_configure in Naemon's debian/rules."""
    return ["--prefix=/usr", "--bindir=/usr/bin", "--datadir=/usr/share/naemon",
            f"--libdir=/usr/lib/{multiarch()}", "--includedir=/usr/include",
            "--localstatedir=/var/lib/naemon", "--sysconfdir=/etc/naemon",
            "--with-pkgconfdir=/etc/naemon", "--mandir=/usr/share/man",
            "--with-pluginsdir=/usr/lib/naemon/plugins", "--with-tempdir=/var/cache/naemon",
            "--with-checkresultdir=/var/cache/naemon/checkresults",
            "--with-logdir=/var/log/naemon", "--with-initdir=/etc/init.d",
            "--with-logrotatedir=/etc/logrotate.d", "--with-naemon-user=naemon",
            "--with-naemon-group=naemon", "--with-lockfile=/run/naemon/naemon.pid"]


def library_dir(prefix):
    """Where the build put libnaemon, which the naemon binary loads: the
    system's library directory under the build's directory."""
    return os.path.join(prefix, "usr", "lib", multiarch())


def cache_key(tarball):
    digest = hashlib.sha256()
    for path in (tarball, os.path.abspath(__file__)):
        with open(path, "rb") as f:
            digest.update(hashlib.sha256(f.read()).digest())
    return digest.hexdigest()[:16]


def prefix_of(tarball, cache):
    """Where the build of this tarball is installed (finished or not)."""
    return os.path.join(os.path.abspath(cache), f"naemon-{cache_key(tarball)}")


def finished(prefix):
    return os.path.isfile(os.path.join(prefix, BUILT_MARK))


def build_environment():
    """The same build whichever tree asks: no compiler or flags of the
    caller's (the sanitizer build sets none today, but a caller might)."""
    keep = ("PATH", "HOME", "TMPDIR")
    env = {k: os.environ[k] for k in keep if k in os.environ}
    env["LC_ALL"] = "C"
    return env


def run_logged(argv, cwd, log):
    log.write(f"$ {' '.join(argv)}\n")
    log.flush()
    status = subprocess.run(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT, env=build_environment()).returncode
    if status != 0:
        raise RuntimeError(f"{' '.join(argv)} exited with status {status}")


def build(tarball, prefix):
    source = prefix + ".source"
    log_path = prefix + ".log"
    shutil.rmtree(prefix, ignore_errors=True)
    shutil.rmtree(source, ignore_errors=True)
    os.makedirs(source)
    with tarfile.open(tarball) as archive:
        top = {m.name.split("/")[0] for m in archive.getmembers()}
        if len(top) != 1:
            raise RuntimeError(f"{tarball}: expected one top directory, found {sorted(top)}")
        archive.extractall(source)
    tree = os.path.join(source, top.pop())
    jobs = str(min(4, os.cpu_count() or 1))
    started = time.monotonic()
    with open(log_path, "w", encoding="utf-8") as log:
        try:
            run_logged(["./autogen.sh"] + configure_options(), tree, log)
            run_logged(["make", f"-j{jobs}"], tree, log)
            run_logged(["make", "install", f"DESTDIR={prefix}"], tree, log)
        except RuntimeError as e:
            log.flush()
            with open(log_path, encoding="utf-8", errors="replace") as f:
                tail = f.read().split("\n")[-LOG_TAIL_LINES:]
            raise RuntimeError(f"{e}; the end of {log_path}:\n" + "\n".join(tail)) from None
    seconds = time.monotonic() - started
    for path in (NAEMON_BIN, NAEMON_CFG):
        if not os.path.exists(os.path.join(prefix, path)):
            raise RuntimeError(f"the build installed no {path} (see {log_path})")
    # The engine runs as another user (nagios): it must read and run all of it.
    for path in [os.path.dirname(prefix), prefix] + [
            os.path.join(base, name) for base, dirs, files in os.walk(prefix)
            for name in dirs + files]:
        mode = os.lstat(path).st_mode
        if stat.S_ISDIR(mode) or (stat.S_ISREG(mode) and mode & 0o111):
            os.chmod(path, mode | 0o555)
        elif stat.S_ISREG(mode):
            os.chmod(path, mode | 0o444)
    shutil.rmtree(source)
    with open(os.path.join(prefix, BUILT_MARK), "w", encoding="utf-8") as f:
        f.write(f"{os.path.basename(tarball)} built in {seconds:.0f} s\n")
    print(f"built Naemon from {tarball} in {seconds:.0f} s", file=sys.stderr)


# The exit status that tells ctest a test was skipped (SKIP_RETURN_CODE in
# tests/engines/CMakeLists.txt): a tree without the Naemon source beside it
# (a source release unpacked elsewhere) runs every other test, and a cross
# build (TRVX_TARGET_EMULATOR set) runs no engine at all.
SKIPPED = 77


def ensure_built(tarball, cache):
    """Builds Naemon unless a finished build of this tarball is there;
    returns its prefix."""
    if not os.path.isfile(tarball):
        raise RuntimeError(f"no Naemon source at {tarball} (CMake variable TRVX_NAEMON_SOURCE)")
    prefix = prefix_of(tarball, cache)
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    with open(prefix + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not finished(prefix):
            build(tarball, prefix)
    return prefix


def main(argv):
    if len(argv) != 3:
        print("usage: naemon_build.py TARBALL CACHE", file=sys.stderr)
        return 2
    if os.environ.get("TRVX_TARGET_EMULATOR"):
        print("naemon_build.py: a cross build runs no engine: the Naemon tests are skipped",
              file=sys.stderr)
        return SKIPPED
    if not os.path.exists(argv[1]):
        print(f"naemon_build.py: no Naemon source at {argv[1]} (CMake variable "
              "TRVX_NAEMON_SOURCE): the Naemon tests are skipped", file=sys.stderr)
        return SKIPPED
    try:
        print(ensure_built(argv[1], argv[2]))
    except (OSError, RuntimeError, tarfile.TarError) as e:
        print(f"naemon_build.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
