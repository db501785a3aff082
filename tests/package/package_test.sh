#!/usr/bin/env bash
# Makes the .deb and the .rpm from the current build tree with cpack and
# checks what an admin gets: the exact file lists (nothing from the tests),
# the plugin directory of each, the dependencies (derived from the binaries
# and the libraries loaded at run time, with no upper bound), maintainer,
# homepage, changelog and license, hardened and stripped binaries, a working
# binary, manual pages and engine definitions as in the source tree, and
# lintian and rpmlint. Then checks what a plain cmake --install puts where,
# with DESTDIR and another prefix.
#   package_test.sh BUILD_DIR SOURCE_DIR
# Environment, as configured (tests/package/CMakeLists.txt): TRVX_PLUGIN_DIR,
# TRVX_RPM_PLUGIN_DIR, TRVX_MAINTAINER, TRVX_HOMEPAGE, TRVX_PACKAGE_VERSION,
# TRVX_BOUND_FUNCTIONS (the build's list of the functions bound from the
# libraries loaded at run time, "SONAME FUNCTION" a line), TRVX_FORTIFIED (1
# when the build defines _FORTIFY_SOURCE, 0 for a Debug build),
# TRVX_DEB_ARCH and TRVX_RPM_ARCH (the architecture built for, as Debian and
# rpm name it), TRVX_MULTIARCH (the multiarch directory of its libraries),
# TRVX_TARGET_EMULATOR (in a cross build, what runs the built programs),
# TRVX_CXX_COMPILER_ID (CMake's name of the compiler: GNU, Clang).
set -euo pipefail
# No grep -q (or head) reads a pipe here: its early exit would fail the
# pipeline and so turn a check around.

# ldconfig, and the programs dpkg wants, are in the sbin directories, which
# a user's PATH lacks.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
# shellcheck source=tests/package/helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/helpers.sh"
build=$1
source=$2
for variable in TRVX_PLUGIN_DIR TRVX_RPM_PLUGIN_DIR TRVX_MAINTAINER TRVX_HOMEPAGE TRVX_PACKAGE_VERSION \
  TRVX_FORTIFIED TRVX_BOUND_FUNCTIONS TRVX_DEB_ARCH TRVX_RPM_ARCH TRVX_MULTIARCH TRVX_CXX_COMPILER_ID; do
  [ -n "${!variable:-}" ] || { echo "FAIL: $variable is not set" >&2; exit 1; }
done
[ -s "$TRVX_BOUND_FUNCTIONS" ] || { echo "FAIL: $TRVX_BOUND_FUNCTIONS is missing or empty" >&2; exit 1; }
runtime_loaded=$(awk '!seen[$1]++ {print $1}' "$TRVX_BOUND_FUNCTIONS")

plugin_path=$(usr_path "$TRVX_PLUGIN_DIR")
rpm_plugin_path=$(usr_path "$TRVX_RPM_PLUGIN_DIR")

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for tool in cpack dpkg-deb dpkg-shlibdeps dpkg-parsechangelog gzip readelf objdump rpm rpmbuild \
  lintian rpmlint; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done

scratch=$(mktemp -d "$build/package-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# cpack installs the build tree into its own staging directory below -B, so
# runs with different scratch directories do not meet.
if ! cpack --config "$build/CPackConfig.cmake" -G "DEB;RPM" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log" >&2
  echo "FAIL: cpack -G DEB;RPM" >&2
  exit 1
fi
debs=("$scratch"/out/*.deb)
rpms=("$scratch"/out/*.rpm)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: expected one .deb, got: ${debs[*]}" >&2; exit 1; }
[ ${#rpms[@]} -eq 1 ] && [ -f "${rpms[0]}" ] || { echo "FAIL: expected one .rpm, got: ${rpms[*]}" >&2; exit 1; }
deb=${debs[0]}
rpm=${rpms[0]}
echo "built $(basename "$deb") and $(basename "$rpm")"

# ---- the exact lists of files: anything more (a test binary, a build file) fails

common_files=(
  "/usr/bin/trvx-relay-stub"
  "/usr/share/doc/trvx-notify/README.md"
  "/usr/share/man/man1/trvx-notify.1.gz"
  "/usr/share/man/man1/trvx-relay-stub.1.gz"
  "/usr/share/trvx-notify/icinga2/trvx-notify.conf"
  "/usr/share/trvx-notify/naemon/trvx-notify.cfg"
  "/usr/share/trvx-notify/nagios/trvx-notify.cfg")
expect_files() { printf '%s\n' "$@" | sort; }
same_files() { # what expected actual
  [ "$2" = "$3" ] || fail "files in $1:
$(diff <(echo "$2") <(echo "$3") || true)"
}

same_files "the .deb" "$(expect_files "${common_files[@]}" "$plugin_path/trvx-notify" \
  "/usr/share/doc/trvx-notify/changelog.Debian.gz" "/usr/share/doc/trvx-notify/copyright" \
  "/usr/share/lintian/overrides/trvx-notify")" \
  "$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|' | sort)"
# rpm lists directories too, and the build-id links it adds to every package.
same_files "the .rpm" "$(expect_files "${common_files[@]}" "$rpm_plugin_path/trvx-notify" \
  "/usr/share/licenses/trvx-notify/LICENSE")" \
  "$(rpm -qp --qf '[%{FILEMODES:perms} %{FILENAMES}\n]' "$rpm" |
    awk '$1 !~ /^d/ && $2 !~ /^\/usr\/lib\/\.build-id\// {print $2}' | sort)"
[ "$(rpm -qpL "$rpm")" = "/usr/share/licenses/trvx-notify/LICENSE" ] ||
  fail "the .rpm marks no LICENSE as its license file: $(rpm -qpL "$rpm")"

root="$scratch/root"
dpkg -x "$deb" "$root"
bin="$root$plugin_path/trvx-notify"
stub="$root/usr/bin/trvx-relay-stub"

# ---- who made the packages, their version and history, and their license

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = trvx-notify ] || fail "package name: $(field Package)"
[ "$(field Architecture)" = "$TRVX_DEB_ARCH" ] || fail "architecture: $(field Architecture), not $TRVX_DEB_ARCH"
[[ "$(basename "$deb")" == *"_$TRVX_DEB_ARCH.deb" ]] || fail ".deb file name: $(basename "$deb")"
[ "$(rpm -qp --qf '%{ARCH}' "$rpm")" = "$TRVX_RPM_ARCH" ] || fail ".rpm architecture: $(rpm -qp --qf '%{ARCH}' "$rpm"), not $TRVX_RPM_ARCH"
[[ "$(basename "$rpm")" == *".$TRVX_RPM_ARCH.rpm" ]] || fail ".rpm file name: $(basename "$rpm")"
[ "$(field Version)" = "$TRVX_PACKAGE_VERSION" ] || fail ".deb version: $(field Version)"
[ "$(field Maintainer)" = "$TRVX_MAINTAINER" ] || fail ".deb maintainer: $(field Maintainer)"
[ "$(field Homepage)" = "$TRVX_HOMEPAGE" ] || fail ".deb homepage: $(field Homepage)"

changelog="$scratch/changelog.Debian"
gzip -dc "$root/usr/share/doc/trvx-notify/changelog.Debian.gz" >"$changelog"
for name_and_value in "Version:$TRVX_PACKAGE_VERSION" "Maintainer:$TRVX_MAINTAINER" "Source:trvx-notify"; do
  name=${name_and_value%%:*}
  value=$(dpkg-parsechangelog -l "$changelog" -S "$name" 2>&1) || value="(unreadable: $value)"
  [ "$value" = "${name_and_value#*:}" ] || fail "changelog.Debian.gz: $name is '$value'"
done

rpm_tag() { rpm -qp --qf "%{$1}" "$rpm"; }
for tag_and_value in "VERSION:${TRVX_PACKAGE_VERSION%-*}" "RELEASE:${TRVX_PACKAGE_VERSION##*-}" \
  "LICENSE:MIT" "PACKAGER:$TRVX_MAINTAINER" "URL:$TRVX_HOMEPAGE"; do
  tag=${tag_and_value%%:*}
  [ "$(rpm_tag "$tag")" = "${tag_and_value#*:}" ] || fail ".rpm $tag: '$(rpm_tag "$tag")'"
done
rpm_changes=$(rpm -qp --changelog "$rpm")
[[ "${rpm_changes%%$'\n'*}" == "* "*" $TRVX_MAINTAINER - $TRVX_PACKAGE_VERSION" ]] ||
  fail ".rpm %changelog: ${rpm_changes%%$'\n'*}"

# The copyright file holds the notice and the license text of LICENSE: after
# "Copyright (c) " in LICENSE, and indented by one space, " ." for an empty
# line, in the last paragraph of the copyright file.
copyright="$root/usr/share/doc/trvx-notify/copyright"
[ "$(head -n 1 "$copyright")" = 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ] ||
  fail "copyright file is not in the machine-readable format"
notice=$(sed -n 's/^Copyright (c) //p' "$source/LICENSE")
grep -qxF "Copyright: $notice" "$copyright" || fail "copyright file lacks 'Copyright: $notice'"
license_text=$(awk '/^License: MIT$/ {text = ""; next} {text = text $0 "\n"} END {printf "%s", text}' \
  "$copyright" | sed 's/^ //; s/^\.$//')
[ "$license_text" = "$(tail -n +5 "$source/LICENSE")" ] ||
  fail "license text of the copyright file differs from LICENSE:
$(diff <(tail -n +5 "$source/LICENSE") <(echo "$license_text") || true)"

# ---- dependencies: from the binaries and the libraries loaded at run time

depends=$(field Depends)
requires=$(rpm -qp --requires "$rpm")
in_depends() { [[ ", $depends," == *", $1 "* || ", $depends," == *", $1,"* ]]; }
# A library of the architecture built for, where its packages keep it (with
# multiarch, the machine may have the same soname for other architectures).
library_path() {
  local path
  for path in "/usr/lib/$TRVX_MULTIARCH/$1" "/lib/$TRVX_MULTIARCH/$1"; do
    [ -e "$path" ] && { echo "$path"; return; }
  done
  return 1
}
# The package that has a library: "PACKAGE" or, where packages of more than
# one architecture are installed, "PACKAGE:ARCH".
owner_of() {
  local soname=$1 path candidate pkg=""
  path=$(library_path "$soname") || return 1
  # dpkg knows the file under one of its names (merged /usr or not).
  for candidate in "$path" "$(readlink -f "$path")" "${path/#\/usr\/lib\//\/lib\/}"; do
    pkg=$(dpkg -S "$candidate" 2>/dev/null | awk -F': ' 'NR == 1 {print $1}') || pkg=""
    [ -n "$pkg" ] && break
  done
  [ -n "$pkg" ] && echo "$pkg"
}
# rpm names a library of a 64-bit program SONAME()(64bit).
rpm_suffix=""
[ "$(readelf -h "$bin" | awk '$1 == "Class:" {print $2}')" = ELF64 ] && rpm_suffix="()(64bit)"

[ -n "$depends" ] || fail "Depends is empty"
needed=()
for program in "$bin" "$stub"; do
  for soname in $(objdump -p "$program" | awk '$1 == "NEEDED" {print $2}'); do
    needed+=("$soname (linked by ${program#"$root"})")
  done
done
for soname in $runtime_loaded; do
  needed+=("$soname (loaded at run time)")
done
for entry in "${needed[@]}"; do
  soname=${entry%% *}
  pkg=$(owner_of "$soname") || { fail "no package has $entry"; continue; }
  pkg=${pkg%%:*}
  in_depends "$pkg" || fail "Depends lacks $pkg for $entry: '$depends'"
  grep -qxF "$soname$rpm_suffix" <<<"$requires" || fail ".rpm does not require $soname$rpm_suffix for $entry"
done
# Each function bound from a library loaded at run time came with a version
# of its package no newer than the one the .deb asks for (by the package's
# symbols file, or by its first upstream release where packaging/first-releases
# knows that one to be later), and the .rpm requires the symbol version it has.
first_releases=$(sed -e 's/#.*//' -e '/^ *$/d' "$source/packaging/first-releases")
declare -A owner=() asked_of=() symbols_of=() versions_of=()
while read -r soname function; do
  if [ -z "${owner[$soname]+set}" ]; then
    owner[$soname]=$(owner_of "$soname") || owner[$soname]="" # reported above
    pkg=${owner[$soname]%%:*}
    asked_of[$soname]=$(tr ',' '\n' <<<"$depends" | sed -n "s/^ *$pkg (>= \\(.*\\))\$/\\1/p")
    symbols_of[$soname]=$(dpkg-query --control-show "${owner[$soname]}" symbols 2>/dev/null) || true
    library=$(library_path "$soname") || library=""
    versions_of[$soname]=$(objdump -T "$library" 2>/dev/null) || true
  fi
  pkg=${owner[$soname]}
  [ -n "$pkg" ] || continue
  came_with=$(awk -v f="$function" 'index($1, f "@") == 1 && !found {print $2; found = 1}' \
    <<<"${symbols_of[$soname]}")
  asked=${asked_of[$soname]}
  if [ -z "$came_with" ]; then
    fail "$pkg's symbols file does not list $function"
  elif [ -z "$asked" ] || ! dpkg --compare-versions "$came_with" le "$asked"; then
    fail "$function came with ${pkg%%:*} $came_with, Depends asks for '${asked:-no version}'"
  fi
  first=$(awk -v p="${pkg%%:*}" -v f="$function" '$1 == p && $2 == f && !found {print $3; found = 1}' \
    <<<"$first_releases")
  if [ -n "$first" ] && { [ -z "$asked" ] || ! dpkg --compare-versions "$first" le "$asked"; }; then
    fail "$function first came in ${pkg%%:*} $first, Depends asks for '${asked:-no version}'"
  fi
  node=$(awk -v f="$function" 'NF >= 6 && $NF == f && $(NF - 1) !~ /^\(/ && !found {print $(NF - 1); found = 1}' \
    <<<"${versions_of[$soname]}")
  if [ -z "$node" ]; then
    fail "$soname does not define $function"
  elif [ "$node" != Base ] && [[ $'\n'"$requires"$'\n' != *$'\n'"$soname($node)${rpm_suffix#()}"$'\n'* ]]; then
    fail ".rpm does not require $soname($node)${rpm_suffix#()} for $function"
  fi
done <"$TRVX_BOUND_FUNCTIONS"
# No upper bound: the packages must survive the system's upgrades.
if grep -q '<' <<<"$depends"; then fail "Depends has an upper bound: '$depends'"; fi
if grep -v '^rpmlib(' <<<"$requires" | grep '<' >/dev/null; then
  fail ".rpm requires an upper bound: $requires"
fi

# ---- the binaries: hardened as Debian's build flags make them, and stripped

for program in "$bin" "$stub"; do
  name=${program#"$root"}
  headers=$(readelf -hldSW "$program")
  grep -qE '^ *Type: *DYN' <<<"$headers" && grep -qE '\(FLAGS_1\).*\bPIE\b' <<<"$headers" ||
    fail "$name is not a position-independent executable"
  grep -qE '^ *INTERP ' <<<"$headers" || fail "$name has no program interpreter (statically linked)"
  grep -qE '^ *GNU_RELRO ' <<<"$headers" || fail "$name has no read-only relocations (RELRO)"
  grep -qE '\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$headers" ||
    fail "$name does not bind immediately (BIND_NOW)"
  grep -q ' __stack_chk_fail$' <<<"$(objdump -T "$program")" || fail "$name has no stack protector"
  for section in .symtab .comment; do
    if grep -qF "] $section " <<<"$headers"; then fail "$name keeps its $section section"; fi
  done
done
grep -q 'NEEDED *libc\.so\.6$' <<<"$(objdump -p "$bin")" || fail "trvx-notify is not linked against libc.so.6"

# ---- the linters

lintian_out=$(lintian -I --pedantic --fail-on none "$deb" 2>"$scratch/lintian.err") ||
  { cat "$scratch/lintian.err" >&2; fail "lintian did not run"; }
[ -z "$lintian_out" ] || printf 'lintian:\n%s\n' "$lintian_out"
# Errors, warnings and every hardening tag fail; so does an override that no
# longer matches anything, so that none outlives its reason. A Debug build
# (no _FORTIFY_SOURCE) calls no fortified function, and says so.
lintian_bad=$(grep -E '^[EW]: |^.: [^ ]+ (hardening-|unused-override|mismatched-override)' <<<"$lintian_out" || true)
if [ "$TRVX_FORTIFIED" = 0 ]; then
  lintian_bad=$(grep -v ' hardening-no-fortify-functions ' <<<"$lintian_bad" || true)
elif [ "$TRVX_CXX_COMPILER_ID" = Clang ]; then
  # clang 14 cannot fortify snprintf in C++: glibc's fortified snprintf passes
  # its arguments on with GCC's __builtin_va_arg_pack, which clang lacks, and
  # glibc then leaves C++'s snprintf as it is. So a clang build may carry
  # exactly this tag, for a program that calls snprintf unfortified; every
  # other hardening tag, and this one for any other reason, fails as with g++.
  while read -r line; do
    [[ "$line" =~ \ hardening-no-fortify-functions\ \[([^]]+)\]$ ]] || continue
    if objdump -T "$root/${BASH_REMATCH[1]}" | awk '$0 ~ /\*UND\*/ && $NF == "snprintf" {found = 1} END {exit !found}'; then
      echo "accepted for a clang build (unfortified snprintf): $line"
      lintian_bad=$(grep -vxF "$line" <<<"$lintian_bad" || true)
    fi
  done <<<"$lintian_bad"
fi
[ -z "$lintian_bad" ] || fail "lintian:
$lintian_bad"

rpmlint_out=$(rpmlint -c "$source/packaging/rpmlint.toml" "$rpm" 2>&1) || true
printf 'rpmlint:\n%s\n' "$(grep -E '^[^ ]+: [EW]: ' <<<"$rpmlint_out" || true)"
grep -q ' packages and 0 specfiles checked' <<<"$rpmlint_out" || fail "rpmlint did not run: $rpmlint_out"
# Packages are signed where they are published, not where they are made.
rpmlint_bad=$(grep -E '^[^ ]+: E: ' <<<"$rpmlint_out" | grep -v ': E: no-signature$' || true)
[ -z "$rpmlint_bad" ] || fail "rpmlint:
$rpmlint_bad"

# ---- what runs and what is read

# The installed binary answers -h with the usage listing and status 0.
[ -x "$bin" ] || fail "$plugin_path/trvx-notify is not executable"
status=0
run_target "$bin" -h >"$scratch/h.out" 2>"$scratch/h.err" || status=$?
[ "$status" -eq 0 ] || fail "-h exit status $status"
[ ! -s "$scratch/h.out" ] || fail "-h wrote to standard output"
[ "$(head -n 1 "$scratch/h.err")" = "Usage of $bin:" ] || fail "-h header: $(head -n 1 "$scratch/h.err")"
grep -qxF '  -user-id int' "$scratch/h.err" || fail "-h lacks the -user-id entry"
[ "$(wc -l <"$scratch/h.err")" -eq 21 ] || fail "-h listing has $(wc -l <"$scratch/h.err") lines, not 21"

status=0
run_target "$stub" --help >"$scratch/stub.out" 2>&1 || status=$?
[ "$status" -eq 0 ] && grep -q '^usage: trvx-relay-stub ' "$scratch/stub.out" || fail "trvx-relay-stub --help (status $status)"

# The manual pages are the source pages, compressed; the definitions are the
# files of contrib/.
for page in trvx-notify.1 trvx-relay-stub.1; do
  gzip -dc "$root/usr/share/man/man1/$page.gz" | cmp -s - "$source/docs/$page" ||
    fail "packaged manual page $page differs from docs/$page"
done
cmp -s "$root/usr/share/trvx-notify/nagios/trvx-notify.cfg" "$source/contrib/nagios/trvx-notify.cfg" ||
  fail "packaged Nagios definitions differ from contrib/"
cmp -s "$root/usr/share/trvx-notify/naemon/trvx-notify.cfg" "$source/contrib/naemon/trvx-notify.cfg" ||
  fail "packaged Naemon definitions differ from contrib/"
cmp -s "$root/usr/share/trvx-notify/icinga2/trvx-notify.conf" "$source/contrib/icinga2/trvx-notify.conf" ||
  fail "packaged Icinga 2 definitions differ from contrib/"

# ---- cmake --install with DESTDIR and another prefix: everything below both,
# and nothing that only the packages carry.

DESTDIR="$scratch/destdir" cmake --install "$build" --prefix /opt/trvx >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install with DESTDIR"; }
case "$TRVX_PLUGIN_DIR" in
  /*) installed_plugin="$TRVX_PLUGIN_DIR/trvx-notify" ;;
  *) installed_plugin="/opt/trvx/$TRVX_PLUGIN_DIR/trvx-notify" ;;
esac
same_files "a DESTDIR install" \
  "$(expect_files "${common_files[@]/#\/usr\//\/opt\/trvx\/}" "$installed_plugin")" \
  "$(cd "$scratch/destdir" && find . ! -type d | sed 's|^\./|/|' | sort)"
[ -x "$scratch/destdir$installed_plugin" ] || fail "DESTDIR install: $installed_plugin is not executable"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "package checks passed"
