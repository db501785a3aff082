#!/usr/bin/env bash
# Builds the .deb from the current build tree with cpack, unpacks it with
# dpkg -x into a scratch root and checks what an admin gets: the exact file
# list (nothing from the tests), library dependencies found by dpkg-shlibdeps,
# a working binary in the plugin directory, the manual page and the engine
# definitions as in the source tree. Then checks that cmake --install honours
# DESTDIR and --prefix.
#   package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail

build=$1
source=$2
# As configured for this build (the cache variable TRVX_PLUGIN_DIR).
plugin_dir=$(sed -n 's/^TRVX_PLUGIN_DIR:[A-Z]*=//p' "$build/CMakeCache.txt")
[ -n "$plugin_dir" ] || { echo "FAIL: TRVX_PLUGIN_DIR not found in $build/CMakeCache.txt" >&2; exit 1; }
case "$plugin_dir" in
  /*) plugin_path=$plugin_dir ;;
  *) plugin_path=/usr/$plugin_dir ;;
esac

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for tool in cpack dpkg-deb dpkg-shlibdeps gzip; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done

scratch=$(mktemp -d "$build/package-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# cpack installs the build tree into its own staging directory below -B, so
# runs with different scratch directories do not meet.
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  echo "FAIL: cpack -G DEB" >&2
  exit 1
fi
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one .deb, got: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}
echo "built $(basename "$deb")"

# Control data: name, architecture and the dependencies dpkg-shlibdeps found.
info=$(dpkg-deb -I "$deb")
grep -q '^ Package: trvx-notify$' <<<"$info" || fail "package name: $info"
grep -q "^ Architecture: $(dpkg --print-architecture)\$" <<<"$info" || fail "architecture: $info"
depends=$(sed -n 's/^ Depends: //p' <<<"$info")

# The exact list of files: anything more (a test binary, a build file) fails.
expected=$(printf '%s\n' \
  ".$plugin_path/trvx-notify" \
  "./usr/bin/trvx-relay-stub" \
  "./usr/share/doc/trvx-notify/README.md" \
  "./usr/share/man/man1/trvx-notify.1.gz" \
  "./usr/share/trvx-notify/icinga2/trvx-notify.conf" \
  "./usr/share/trvx-notify/nagios/trvx-notify.cfg" | sort)
actual=$(dpkg-deb --fsys-tarfile "$deb" | tar -t --exclude='*/' | grep -v '/$' | sort)
[ "$actual" = "$expected" ] || fail "files in the package:
$(diff <(echo "$expected") <(echo "$actual") || true)"

root="$scratch/root"
dpkg -x "$deb" "$root"

# Every shared library the packaged binaries load must come from a package
# named in Depends (dpkg-shlibdeps derives it).
[ -n "$depends" ] || fail "Depends is empty"
for bin in "$root$plugin_path/trvx-notify" "$root/usr/bin/trvx-relay-stub"; do
  for soname in $(objdump -p "$bin" | awk '$1 == "NEEDED" {print $2}'); do
    # awk reads to the end (no early exit): an early exit would fail the pipe.
    path=$(ldconfig -p | awk -v so="$soname" '$1 == so && !found {print $NF; found = 1}')
    [ -n "$path" ] || { fail "$soname of $bin not found by ldconfig"; continue; }
    # dpkg knows the file under one of its names (merged /usr or not); awk reads
    # all its input, so no early exit of a pipe reader can fail the pipeline.
    pkg=""
    for candidate in "$path" "$(readlink -f "$path")" "${path/#\/usr\/lib\//\/lib\/}"; do
      pkg=$(dpkg -S "$candidate" 2>/dev/null | awk -F: 'NR == 1 {print $1}') || pkg=""
      [ -n "$pkg" ] && break
    done
    [ -n "$pkg" ] || { fail "no package owns $path ($soname of $bin)"; continue; }
    [[ ", $depends," == *", $pkg "* || ", $depends," == *", $pkg,"* ]] ||
      fail "Depends lacks $pkg (for $soname of $bin): '$depends'"
  done
done

# libssl.so.3 is loaded with dlopen on the first TLS handshake, so it is no
# NEEDED entry above: its package must be in Depends all the same.
[[ ", $depends," == *", libssl3 "* || ", $depends," == *", libssl3,"* ]] ||
  fail "Depends lacks libssl3 (loaded at the first TLS handshake): '$depends'"

# The command is position-independent, so that its image is placed at a
# random address like everything else in the process, and it is linked
# against the shared glibc, like every program of the system.
elf_type=$(readelf -h "$root$plugin_path/trvx-notify" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
[ "$elf_type" = DYN ] || fail "trvx-notify is not position-independent (ELF type '$elf_type')"
headers=$(objdump -p "$root$plugin_path/trvx-notify")
grep -q 'NEEDED *libc\.so\.6$' <<<"$headers" || fail "trvx-notify is not linked against libc.so.6"
grep -q 'INTERP' <<<"$(readelf -l "$root$plugin_path/trvx-notify")" ||
  fail "trvx-notify has no program interpreter (statically linked)"

# The installed binary answers -h with the usage listing and status 0.
bin="$root$plugin_path/trvx-notify"
[ -x "$bin" ] || fail "$plugin_path/trvx-notify is not executable"
status=0
"$bin" -h >"$scratch/h.out" 2>"$scratch/h.err" || status=$?
[ "$status" -eq 0 ] || fail "-h exit status $status"
[ ! -s "$scratch/h.out" ] || fail "-h wrote to standard output"
[ "$(head -n 1 "$scratch/h.err")" = "Usage of $bin:" ] || fail "-h header: $(head -n 1 "$scratch/h.err")"
grep -qxF '  -user-id int' "$scratch/h.err" || fail "-h lacks the -user-id entry"
[ "$(wc -l <"$scratch/h.err")" -eq 21 ] || fail "-h listing has $(wc -l <"$scratch/h.err") lines, not 21"

stub="$root/usr/bin/trvx-relay-stub"
status=0
"$stub" --help >"$scratch/stub.out" 2>&1 || status=$?
[ "$status" -eq 0 ] && grep -q '^usage: relay-stub' "$scratch/stub.out" || fail "trvx-relay-stub --help (status $status)"

# The manual page is the source page, compressed; the definitions are the
# files of contrib/.
gzip -t "$root/usr/share/man/man1/trvx-notify.1.gz" || fail "manual page is not valid gzip"
gzip -dc "$root/usr/share/man/man1/trvx-notify.1.gz" | cmp -s - "$source/docs/trvx-notify.1" ||
  fail "packaged manual page differs from docs/trvx-notify.1"
cmp -s "$root/usr/share/trvx-notify/nagios/trvx-notify.cfg" "$source/contrib/nagios/trvx-notify.cfg" ||
  fail "packaged Nagios definitions differ from contrib/"
cmp -s "$root/usr/share/trvx-notify/icinga2/trvx-notify.conf" "$source/contrib/icinga2/trvx-notify.conf" ||
  fail "packaged Icinga 2 definitions differ from contrib/"

# cmake --install with DESTDIR and another prefix: everything below both.
DESTDIR="$scratch/destdir" cmake --install "$build" --prefix /opt/trvx >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install with DESTDIR"; }
case "$plugin_dir" in
  /*) installed="$scratch/destdir$plugin_dir/trvx-notify" ;;
  *) installed="$scratch/destdir/opt/trvx/$plugin_dir/trvx-notify" ;;
esac
[ -x "$installed" ] || fail "DESTDIR install: no $installed"
[ -f "$scratch/destdir/opt/trvx/share/man/man1/trvx-notify.1.gz" ] || fail "DESTDIR install: no manual page"
[ -x "$scratch/destdir/opt/trvx/bin/trvx-relay-stub" ] || fail "DESTDIR install: no trvx-relay-stub"
[ -f "$scratch/destdir/opt/trvx/share/trvx-notify/nagios/trvx-notify.cfg" ] || fail "DESTDIR install: no definitions"
outside=$(find "$scratch/destdir" -mindepth 1 -maxdepth 1 ! -name opt)
[ -z "$outside" ] || fail "DESTDIR install wrote outside the prefix: $outside"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
