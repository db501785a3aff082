"""How the package checks start a program of the build: in a cross build,
under the emulator that TRVX_TARGET_EMULATOR names (qemu's user mode and its
options, words separated by spaces; empty in a native build)."""
import os

TARGET_EMULATOR = os.environ.get("TRVX_TARGET_EMULATOR", "").split()


def target_command(program, *args):
    """The command line that runs program with args; under the emulator,
    qemu's -0 keeps program as its argv[0]."""
    if TARGET_EMULATOR:
        return TARGET_EMULATOR + ["-0", program, program, *args]
    return [program, *args]
