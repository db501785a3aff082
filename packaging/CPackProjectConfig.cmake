# Read by cpack once for each kind of package it makes, with CPACK_GENERATOR
# set to that kind: picks the install components of the package (see the
# install rules in CMakeLists.txt) and, for the .deb, the dependencies on the
# libraries loaded at run time.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL common plugin deb)
  # dpkg-shlibdeps finds the linked libraries; those loaded with dlopen
  # (CPACK_TRVX_RUNTIME_LOADED_LIBS) are looked up in the package database of
  # the machine making the package. CPack adds what dpkg-shlibdeps found.
  if(CPACK_TRVX_RUNTIME_LOADED_LIBS)
    execute_process(
      COMMAND "${CPACK_TRVX_SOURCE_DIR}/packaging/deb-depends" ${CPACK_TRVX_RUNTIME_LOADED_LIBS}
      OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_DEPENDS OUTPUT_STRIP_TRAILING_WHITESPACE
      COMMAND_ERROR_IS_FATAL ANY)
  endif()
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_COMPONENTS_ALL common rpm)
endif()
