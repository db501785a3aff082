# Shell functions of the package tests (package_test.sh, release_test.sh),
# sourced by both.

# A package's path for an install directory relative to the prefix /usr.
usr_path() {
  case "$1" in
    /*) echo "$1" ;;
    *) echo "/usr/$1" ;;
  esac
}

# Runs a built program, under the emulator in a cross build (qemu's -0 keeps
# its argv[0]).
run_target() { # PROGRAM ARGS...
  if [ -n "${TRVX_TARGET_EMULATOR:-}" ]; then
    # shellcheck disable=SC2086 # the emulator's words
    $TRVX_TARGET_EMULATOR -0 "$1" "$@"
  else
    "$@"
  fi
}
