#!/usr/bin/env bash
# The release as a packager and an admin get it, made by scripts/package:
#
# 1. Reproducible. Two builds of one source make the same .deb, .rpm and
#    source tarball, byte for byte. The first builds from the source tree;
#    the second from its tarball, unpacked elsewhere (so outside git), at a
#    wall clock three days later (faketime), under another umask, time zone,
#    locale and host name. diffoscope shows what differs when they do not.
#    The command the second build made then delivers a notification to the
#    relay stub it made.
# 2. Installable where it is meant to be. The .deb goes into scratch dpkg
#    databases that hold only one platform's baseline: the versions of
#    Ubuntu 22.04 and 24.04 and Debian 12 and 13 as released (for arm64,
#    Ubuntu 22.04 and 24.04 and Debian 12). The .rpm is
#    tested (rpm --test -i) against a scratch rpm database holding one
#    package that provides what RHEL 9.0 provides: the sonames and symbol
#    versions of glibc 2.34, GCC 11's libgcc_s, OpenSSL 3.0.1, libidn2 2.3.0
#    and zlib 1.2.11. Copies of the packages that ask for more (libssl3 (>=
#    3.0.19); GLIBC_2.35 and a symbol of OpenSSL 3.0.3) must be refused.
# 3. The installed binaries need no glibc symbol newer than GLIBC_2.34, and
#    the oldest versions the .deb names for the libraries loaded at run time
#    are no newer than RHEL 9.0's, so the functions bound from them exist
#    there too.
#
# A build for another architecture than the machine's (arm64 on amd64) makes
# its releases with scripts/package --arch, runs what they made under the
# emulator, and checks them against the platforms of that architecture.
#
#   release_test.sh SOURCE_DIR SCRATCH_PARENT
# Environment, as configured (tests/package/CMakeLists.txt): TRVX_PLUGIN_DIR,
# TRVX_RPM_PLUGIN_DIR, TRVX_PACKAGE_VERSION, TRVX_DEB_ARCH (the architecture
# built for), TRVX_CXX_COMPILER (its compiler), TRVX_TARGET_EMULATOR (in a
# cross build, what runs the built programs). The second build's host name
# (unshare --uts) and the scratch installs (dpkg --root) need root: any other
# user runs the whole test as root of a user namespace of its own (unshare -r),
# or, where the kernel allows no such namespace, it is skipped (status 77).
# Loopback address 127.77.41.1 (tests/e2e/ADDRESSES.md).
set -euo pipefail
# No grep -q (or head) reads a pipe here: its early exit would fail the
# pipeline and so turn a check around.

# ldconfig, and the programs dpkg wants, are in the sbin directories, which
# a user's PATH lacks.
PATH=$PATH:/usr/local/sbin:/usr/sbin:/sbin
# shellcheck source=tests/package/helpers.sh
source "$(dirname "${BASH_SOURCE[0]}")/helpers.sh"
source=$(realpath "$1")
parent=$2
for variable in TRVX_PLUGIN_DIR TRVX_RPM_PLUGIN_DIR TRVX_PACKAGE_VERSION TRVX_DEB_ARCH TRVX_CXX_COMPILER; do
  [ -n "${!variable:-}" ] || { echo "FAIL: $variable is not set" >&2; exit 1; }
done
for tool in faketime unshare dpkg dpkg-deb rpm rpmbuild rpm2cpio cpio objdump readelf diffoscope git; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is missing (scripts/deps installs it)" >&2; exit 1; }
done
if [ "$(id -u)" -ne 0 ]; then
  if unshare --user --map-root-user --uts true 2>/dev/null; then
    exec unshare --user --map-root-user -- "$0" "$@"
  fi
  echo "SKIP: needs root, or a user namespace (unshare -r) for a host name of its own and the scratch installs" >&2
  exit 77
fi

plugin_path=$(usr_path "$TRVX_PLUGIN_DIR")
rpm_plugin_path=$(usr_path "$TRVX_RPM_PLUGIN_DIR")
upstream_version=${TRVX_PACKAGE_VERSION%-*}
arch=$TRVX_DEB_ARCH
# scripts/package makes the machine's own architecture unless told another,
# in build-package-ARCH then.
package_options=()
package_dir=build-package
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  package_options=(--arch "$arch")
  package_dir=build-package-$arch
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

scratch=$(mktemp -d "$parent/release-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The tarball holds the files git tracks; a new file that is not yet added
# would be missing from the second build, which would then fail for a reason
# that has nothing to do with the release.
if [ "$(git -C "$source" rev-parse --show-toplevel 2>/dev/null)" = "$source" ]; then
  untracked=$(git -C "$source" ls-files --others --exclude-standard)
  [ -z "$untracked" ] || { echo "FAIL: files git does not track (git add them):
$untracked" >&2; exit 1; }
fi

# ---- two builds

one=$scratch/one
echo "first build: the source tree, umask 022, TZ=UTC, LC_ALL=C.UTF-8"
if ! (cd "$scratch" && umask 022 && TZ=UTC LC_ALL=C.UTF-8 "$source/scripts/package" "${package_options[@]}" -B "$one") \
  >"$scratch/one.log" 2>&1; then
  cat "$scratch/one.log" >&2
  echo "FAIL: scripts/package in the source tree" >&2
  exit 1
fi
deb_name=$(basename "$(ls "$one"/*.deb)")
rpm_name=$(basename "$(ls "$one"/*.rpm)")
tarball_name=trvx-notify-$upstream_version.tar.gz
[ -f "$one/$tarball_name" ] || { echo "FAIL: no $tarball_name" >&2; exit 1; }

# Unpacked as a user with umask 002 unpacks it (group-writable files), in
# another directory below no git work tree of its own.
mkdir "$scratch/elsewhere"
(umask 002 && tar --no-same-permissions -xzf "$one/$tarball_name" -C "$scratch/elsewhere")
tree=$scratch/elsewhere/trvx-notify-$upstream_version
[ -x "$tree/scripts/package" ] || { echo "FAIL: the tarball has no trvx-notify-$upstream_version/scripts/package" >&2; exit 1; }
two=$tree/$package_dir
echo "second build: the unpacked tarball, three days later, umask 002, TZ=NPT-5:45, LC_ALL=POSIX, another host name"
if ! (cd "$tree" && umask 002 && TZ=NPT-5:45 LC_ALL=POSIX faketime -f +3d \
  unshare --uts sh -c 'hostname trvx-second-build && exec scripts/package "$@"' sh "${package_options[@]}") \
  >"$scratch/two.log" 2>&1; then
  cat "$scratch/two.log" >&2
  echo "FAIL: scripts/package in the unpacked tarball" >&2
  exit 1
fi

for name in "$deb_name" "$rpm_name" "$tarball_name"; do
  if cmp -s "$one/$name" "$two/$name"; then
    echo "same bytes: $name"
  else
    fail "$name differs between the two builds:
$(diffoscope --text - "$one/$name" "$two/$name" 2>&1 | head -n 150 || true)"
  fi
done

# ---- the command the second build made delivers a notification

status=0
run_target "$two/trvx-notify" -h >/dev/null 2>"$scratch/h.err" || status=$?
[ "$status" -eq 0 ] && [ "$(head -n 1 "$scratch/h.err")" = "Usage of $two/trvx-notify:" ] ||
  fail "the command built from the tarball: -h gave status $status: $(head -n 1 "$scratch/h.err")"
# In a network namespace of its own: the stub on 127.77.41.1:8083, then one
# notification to it.
delivery=$("$source/tests/e2e/isolated-net" sh -c '
  stub=$1 notify=$2 log=$3 emulator=$4
  $emulator "$stub" --address 127.77.41.1 >"$log" 2>&1 &
  pid=$!
  for _ in $(seq 100); do
    grep -q "listening on" "$log" && break
    sleep 0.1
  done
  status=0
  TRVX_ADDRESS=127.77.41.1 $emulator "$notify" --type host --notificationtype PROBLEM --hostuuid web01 \
    --state 1 --output "CRITICAL - down" --user-id 7 || status=$?
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "status $status"' sh "$two/trvx-relay-stub" "$two/trvx-notify" "$scratch/stub.log" \
  "${TRVX_TARGET_EMULATOR:-}" 2>&1) || true
[ "$delivery" = $'Response status: 200 OK\nOK\nstatus 0' ] ||
  fail "the command built from the tarball did not deliver to the stub it built:
$delivery
stub: $(cat "$scratch/stub.log" 2>/dev/null)"
grep -q 'hostUuid: *"web01"' "$scratch/stub.log" || fail "the stub did not print the notification: $(cat "$scratch/stub.log")"

# ---- the platforms: scratch dpkg databases

deb=$one/$deb_name
rpm=$one/$rpm_name

# Each platform's baseline as released: package, version, and what it
# provides. Ubuntu 24.04 and Debian 13 renamed libssl3 to libssl3t64 (64-bit
# time_t), which provides libssl3 where the ABI did not change, as on amd64
# and arm64.
baseline() {
  case "$1" in
    ubuntu-22.04) cat <<'EOF' ;;
libc6 2.35-0ubuntu3
libssl3 3.0.2-0ubuntu1
libidn2-0 2.3.2-2build1
zlib1g 1:1.2.11.dfsg-2ubuntu9
libgcc-s1 12-20220319-1ubuntu1
EOF
    ubuntu-24.04) cat <<'EOF' ;;
libc6 2.39-0ubuntu8
libssl3t64 3.0.13-0ubuntu3 libssl3 (= 3.0.13-0ubuntu3)
libidn2-0 2.3.7-2build1
zlib1g 1:1.3.dfsg-3.1ubuntu2
libgcc-s1 14-20240412-0ubuntu1
EOF
    debian-12) cat <<'EOF' ;;
libc6 2.36-9
libssl3 3.0.9-1
libidn2-0 2.3.3-1+b1
zlib1g 1:1.2.13.dfsg-1
libgcc-s1 12.2.0-14
EOF
    debian-13) cat <<'EOF' ;;
libc6 2.41-12
libssl3t64 3.5.1-1 libssl3 (= 3.5.1-1)
libidn2-0 2.3.8-2
zlib1g 1:1.3.dfsg+really1.3.1-1+b1
libgcc-s1 14.2.0-19
EOF
  esac
}

# A root whose dpkg database lists exactly the platform's baseline.
dpkg_root() { # PLATFORM DIRECTORY
  local admin=$2/var/lib/dpkg package version provides
  mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
  : >"$admin/available"
  # The packages' architecture, where it is not the machine's, is a foreign one.
  [ "$arch" = "$(dpkg --print-architecture)" ] || dpkg --root="$2" --add-architecture "$arch"
  while read -r package version provides; do
    printf 'Package: %s\nStatus: install ok installed\nPriority: optional\nSection: libs\n' "$package"
    printf 'Architecture: %s\nMulti-Arch: same\nVersion: %s\n' "$arch" "$version"
    [ -z "$provides" ] || printf 'Provides: %s\n' "$provides"
    printf 'Maintainer: baseline\nDescription: %s of %s\n\n' "$package" "$1"
    : >"$admin/info/$package:$arch.list"
  done < <(baseline "$1") >"$admin/status"
}
dpkg_install() { # ROOT DEB
  dpkg --root="$1" --log=/dev/null --force-unsafe-io -i "$2" 2>&1
}

# A copy of the .deb whose Depends asks for libssl3 (>= 3.0.19), the version
# of the machine that once made the packages.
mkdir "$scratch/greedy-deb"
dpkg-deb -R "$deb" "$scratch/greedy-deb/tree"
sed -i -E '/^Depends:/ s/libssl3 \([^)]*\)/libssl3 (>= 3.0.19)/' "$scratch/greedy-deb/tree/DEBIAN/control"
grep -q '^Depends:.*libssl3 (>= 3\.0\.19)' "$scratch/greedy-deb/tree/DEBIAN/control" ||
  fail "the copy's Depends names no libssl3 (>= 3.0.19): $(grep '^Depends:' "$scratch/greedy-deb/tree/DEBIAN/control")"
dpkg-deb --root-owner-group -b "$scratch/greedy-deb/tree" "$scratch/greedy-deb/greedy.deb" >/dev/null

# Debian 13's baseline holds versions of amd64's binary rebuilds (+b1),
# whose arm64 versions are not known here.
platforms=(ubuntu-22.04 ubuntu-24.04 debian-12)
[ "$arch" != amd64 ] || platforms+=(debian-13)
for platform in "${platforms[@]}"; do
  root=$scratch/dpkg-$platform
  dpkg_root "$platform" "$root"
  if out=$(dpkg_install "$root" "$deb"); then
    echo "installs on $platform: $(dpkg-deb -f "$deb" Depends)"
  else
    fail "the .deb does not install on $platform:
$out"
  fi
  [ "$(dpkg --root="$root" -s trvx-notify 2>/dev/null | sed -n 's/^Status: //p')" = "install ok installed" ] ||
    fail "$platform: dpkg does not list trvx-notify as installed"
  [ -x "$root$plugin_path/trvx-notify" ] && [ -x "$root/usr/bin/trvx-relay-stub" ] ||
    fail "$platform: the programs are not installed in $plugin_path and /usr/bin"
  case "$platform" in
    ubuntu-22.04 | debian-12)
      greedy_root=$scratch/greedy-$platform
      dpkg_root "$platform" "$greedy_root"
      if out=$(dpkg_install "$greedy_root" "$scratch/greedy-deb/greedy.deb"); then
        fail "$platform installs a package that depends on libssl3 (>= 3.0.19)"
      elif [[ "$out" != *"depends on libssl3 (>= 3.0.19)"* ]]; then
        fail "$platform refuses the copy that depends on libssl3 (>= 3.0.19), but not for that:
$out"
      else
        echo "refused on $platform: libssl3 (>= 3.0.19)"
      fi
      ;;
  esac
done

# ---- RHEL 9.0: a scratch rpm database

# ELF64 programs name their libraries SONAME()(64bit) in rpm.
suffix=""
[ "$(readelf -h "$one/trvx-notify" | awk '$1 == "Class:" {print $2}')" = ELF64 ] && suffix="(64bit)"
interpreter=$(readelf -lW "$one/trvx-notify" | sed -n 's/.*Requesting program interpreter: \(.*\)]$/\1/p')
[ -n "$interpreter" ] || fail "no program interpreter in $one/trvx-notify"

# What RHEL 9.0 has of each library: its soname, and the symbol versions
# named after the release that brought them (GLIBC_2.34, GCC_4.2.0,
# OPENSSL_3.0.0, ZLIB_1.2.9 ...) up to RHEL 9.0's release. This machine's
# libraries are newer and still define every older version.
rhel_libraries="libc.so.6 GLIBC 2.34
${interpreter##*/} GLIBC 2.34
libgcc_s.so.1 GCC 11
libssl.so.3 OPENSSL 3.0.1
libcrypto.so.3 OPENSSL 3.0.1
libidn2.so.0 IDN2 2.3.0
libz.so.1 ZLIB 1.2.11"
provides=("rtld(GNU_HASH)")
while read -r soname prefix release; do
  path=$("$TRVX_CXX_COMPILER" -print-file-name="$soname")
  [ -e "$path" ] || { fail "no $soname on this machine to read its symbol versions from"; continue; }
  provides+=("$soname()$suffix")
  for node in $(objdump -p "$path" | sed -n '/^Version definitions:/,/^$/p' |
    awk -v prefix="$prefix" 'NF == 4 && $4 ~ "^" prefix "_[0-9.]+$" {print $4}'); do
    if dpkg --compare-versions "${node#"${prefix}"_}" le "$release"; then
      provides+=("$soname($node)$suffix")
    fi
  done
done <<<"$rhel_libraries"

rpm_db() { # ROOT
  rpm --root "$1" --dbpath /var/lib/rpm --initdb
  rpm --force-debian --root "$1" --dbpath /var/lib/rpm -i --justdb --nodeps "$scratch/rhel/RPMS/noarch/"*.rpm
}
# rpm installs only packages of the machine's architecture unless told
# otherwise; the database stands for a machine of the package's.
ignore_arch=()
[ "$arch" = "$(dpkg --print-architecture)" ] || ignore_arch=(--ignorearch)
rpm_test() { # ROOT RPM
  rpm --force-debian "${ignore_arch[@]}" --root "$1" --dbpath /var/lib/rpm --test -i "$2" 2>&1
}

mkdir -p "$scratch/rhel"
{
  printf 'Name: rhel-9.0-baseline\nVersion: 9.0\nRelease: 1\nLicense: MIT\nBuildArch: noarch\n'
  printf 'Summary: What RHEL 9.0 provides of the libraries trvx-notify needs\n'
  printf 'Provides: %s\n' "${provides[@]}"
  printf '%%description\nThe scratch database of the package test.\n%%files\n'
} >"$scratch/rhel/baseline.spec"
rpmbuild -bb --quiet --define "_topdir $scratch/rhel" "$scratch/rhel/baseline.spec" >"$scratch/rhel.log" 2>&1 ||
  { cat "$scratch/rhel.log" >&2; echo "FAIL: rpmbuild of the RHEL 9.0 baseline" >&2; exit 1; }
rpm_db "$scratch/rpm-rhel-9.0"
if out=$(rpm_test "$scratch/rpm-rhel-9.0" "$rpm"); then
  echo "installs on RHEL 9.0 (rpm --test)"
else
  fail "the .rpm does not install on RHEL 9.0:
$out"
fi

# A copy of the .rpm that also requires GLIBC_2.35 and a symbol version of
# OpenSSL 3.0.3: cpack again on the first build, with the package's own
# settings and those two more.
cat >"$scratch/greedy-rpm.cmake" <<EOF
include("$source/packaging/CPackProjectConfig.cmake")
if(CPACK_GENERATOR STREQUAL "RPM")
  string(APPEND CPACK_RPM_PACKAGE_REQUIRES ", libc.so.6(GLIBC_2.35)$suffix, libcrypto.so.3(OPENSSL_3.0.3)$suffix")
endif()
EOF
if (cd "$one" && cpack -G RPM -B "$scratch/greedy-rpm" -D CPACK_PROJECT_CONFIG_FILE="$scratch/greedy-rpm.cmake") \
  >"$scratch/greedy-rpm.log" 2>&1; then
  greedy_rpm=$(ls "$scratch/greedy-rpm/"*.rpm)
  rpm -qp --requires "$greedy_rpm" | grep -qxF "libc.so.6(GLIBC_2.35)$suffix" ||
    fail "the copy of the .rpm does not require GLIBC_2.35"
  rpm_db "$scratch/rpm-rhel-9.0-greedy"
  if out=$(rpm_test "$scratch/rpm-rhel-9.0-greedy" "$greedy_rpm"); then
    fail "RHEL 9.0 installs a package that requires GLIBC_2.35 and OPENSSL_3.0.3"
  else
    for wanted in "libc.so.6(GLIBC_2.35)$suffix" "libcrypto.so.3(OPENSSL_3.0.3)$suffix"; do
      if [[ "$out" == *"$wanted is needed by"* ]]; then
        echo "refused on RHEL 9.0: $wanted"
      else
        fail "RHEL 9.0 refuses the copy, but not for $wanted:
$out"
      fi
    done
    unmet=$(grep -c ' is needed by ' <<<"$out" || true)
    [ "$unmet" -eq 2 ] || fail "RHEL 9.0 refuses the copy for more than its two additions:
$out"
  fi
else
  cat "$scratch/greedy-rpm.log" >&2
  fail "cpack of the copy that requires GLIBC_2.35"
fi

# ---- what the installed binaries need of glibc and libgcc_s

mkdir "$scratch/rpm-files"
(cd "$scratch/rpm-files" && rpm2cpio "$rpm" | cpio -id --quiet)
for program in "$scratch/dpkg-ubuntu-22.04$plugin_path/trvx-notify" "$scratch/dpkg-ubuntu-22.04/usr/bin/trvx-relay-stub" \
  "$scratch/rpm-files$rpm_plugin_path/trvx-notify" "$scratch/rpm-files/usr/bin/trvx-relay-stub"; do
  name=${program#"$scratch"/}
  [ -f "$program" ] || { fail "$name is missing"; continue; }
  versions=$(objdump -T "$program" | grep -oE '\((GLIBC|GCC)_[0-9.]+\)' | tr -d '()' | sort -u)
  highest_glibc=$(grep '^GLIBC_' <<<"$versions" | sort -V | tail -n 1)
  [ -n "$highest_glibc" ] || { fail "$name: no GLIBC_ symbol versions found"; continue; }
  if dpkg --compare-versions "${highest_glibc#GLIBC_}" le 2.34; then
    echo "$name needs $highest_glibc at most"
  else
    fail "$name needs $highest_glibc: $(objdump -T "$program" | grep -F "($highest_glibc)" || true)"
  fi
  for gcc_version in $(grep '^GCC_' <<<"$versions" || true); do
    dpkg --compare-versions "${gcc_version#GCC_}" le 11 || fail "$name needs $gcc_version of libgcc_s, newer than GCC 11's"
  done
done

# ---- the libraries loaded at run time: what the .deb asks for is in RHEL 9.0

# The .deb's oldest versions come from Debian's record of the version that
# brought each bound function; none may be newer than RHEL 9.0's release of
# the library (epoch and Debian's suffixes such as .dfsg left out).
depends=$(dpkg-deb -f "$deb" Depends)
for package_and_release in libssl3:3.0.1 libidn2-0:2.3.0 zlib1g:1.2.11; do
  package=${package_and_release%%:*}
  release=${package_and_release#*:}
  minimum=$(tr ',' '\n' <<<"$depends" | sed -n "s/^ *$package (>= \\(.*\\))\$/\\1/p")
  [ -n "$minimum" ] || { fail "Depends names no oldest version of $package: $depends"; continue; }
  upstream=${minimum#*:}
  upstream=${upstream%%[-~+]*}
  upstream=${upstream%.dfsg}
  dpkg --compare-versions "$upstream" le "$release" ||
    fail "Depends asks for $package (>= $minimum), newer than RHEL 9.0's $release"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "release checks passed"
