# Cross build for 64-bit Arm (aarch64, Debian's arm64) on a Debian machine of
# another architecture, with Debian's packages: crossbuild-essential-arm64
# for the compilers, the :arm64 -dev packages of the libraries installed
# beside the machine's own (dpkg --add-architecture arm64), and
# qemu-user-static to run what the build made. scripts/package --arch arm64
# and scripts/test --arch arm64 install all of it (scripts/deps arm64).
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Debian's multiarch layout: the arm64 libraries, their pkg-config files and
# CMake packages are in /usr/lib/aarch64-linux-gnu, their headers in /usr/include.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
# Programs of the build (tests, the list of bound functions) run under user
# mode emulation. No binfmt_misc registration is assumed: the emulator is
# named wherever an arm64 program is started. The emulated programs find
# their dynamic linker, libc and the libraries they load where the arm64
# packages put them (/lib/ld-linux-aarch64.so.1, /usr/lib/aarch64-linux-gnu),
# all of one glibc. Not -L /usr/aarch64-linux-gnu: its dynamic linker is the
# cross toolchain's glibc, which may be another release than libc6:arm64's
# libc, and the two do not mix (a program hangs in pthread_create).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static)
