# Read by cpack once for each kind of package it makes, with CPACK_GENERATOR
# set to that kind: picks the install components of the package (see the
# install rules in CMakeLists.txt), the time stamp of everything in it, and
# its dependencies on the libraries loaded at run time.

# Every time stamp in the package: SOURCE_DATE_EPOCH where cpack runs, else
# the newest changelog entry's time. CPack's .deb writer and rpmbuild read it
# from the environment.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_TRVX_SOURCE_DATE_EPOCH}")
endif()

# The libraries loaded with dlopen are seen by neither dpkg-shlibdeps nor
# rpm's automatic requirements; packaging/loaded-library-deps derives what
# each package needs of them from the functions bound from each, which the
# build listed in bound-functions.txt.
if(NOT EXISTS "${CPACK_TRVX_BOUND_FUNCTIONS}")
  message(FATAL_ERROR "${CPACK_TRVX_BOUND_FUNCTIONS} is missing: build the project before cpack")
endif()
function(trvx_loaded_library_deps kind out)
  execute_process(
    COMMAND "${CPACK_TRVX_SOURCE_DIR}/packaging/loaded-library-deps" ${kind}
            "${CPACK_TRVX_BOUND_FUNCTIONS}" ${ARGN}
    OUTPUT_VARIABLE deps OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
  set(${out} "${deps}" PARENT_SCOPE)
endfunction()

if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL common plugin deb)
  # CPack adds what dpkg-shlibdeps finds for the linked libraries: those of
  # the package's architecture, which dpkg-shlibdeps takes from
  # DEB_HOST_ARCH (in a cross build not the machine's own).
  set(ENV{DEB_HOST_ARCH} "${CPACK_TRVX_DEB_ARCH}")
  trvx_loaded_library_deps(deb CPACK_DEBIAN_PACKAGE_DEPENDS "${CPACK_TRVX_MULTIARCH}")
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_COMPONENTS_ALL common rpm)
  # One capability a line; rpm adds those of the linked libraries.
  if(CPACK_TRVX_SIZEOF_VOID_P EQUAL 8)
    set(elf_class 64)
  else()
    set(elf_class 32)
  endif()
  trvx_loaded_library_deps(rpm requires "${CPACK_TRVX_CXX_COMPILER}" ${elf_class})
  string(REPLACE "\n" ", " CPACK_RPM_PACKAGE_REQUIRES "${requires}")
endif()
