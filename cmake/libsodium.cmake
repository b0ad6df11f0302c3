# libsodium for the modules, as the target corvane_sodium: the system's when
# pkg-config finds it, otherwise the copy of its source that the sdist
# carries in third_party/libsodium (Debian's source package, its patches
# applied), built here as a static, position-independent library.
set(CORVANE_BUNDLED_SODIUM ${CMAKE_CURRENT_SOURCE_DIR}/third_party/libsodium)
# autotools' name of the machine built for, when cross-compiling the copy
set(CORVANE_SODIUM_HOST "" CACHE STRING "the --host of the bundled libsodium's configure when cross-compiling")

find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  # The shared library on purpose: Debian's static archive is not position independent.
  pkg_check_modules(SODIUM QUIET IMPORTED_TARGET libsodium)
endif()

add_library(corvane_sodium INTERFACE)
if(TARGET PkgConfig::SODIUM)
  message(STATUS "libsodium ${SODIUM_VERSION}: found through pkg-config")
  target_link_libraries(corvane_sodium INTERFACE PkgConfig::SODIUM)
elseif(EXISTS ${CORVANE_BUNDLED_SODIUM}/configure)
  message(STATUS "libsodium: not found through pkg-config; building the copy in third_party/libsodium")
  enable_language(C)
  include(ExternalProject)
  include(ProcessorCount)
  ProcessorCount(jobs)
  if(jobs EQUAL 0)
    set(jobs 1)
  endif()
  set(host_option)
  if(CORVANE_SODIUM_HOST)
    set(host_option --host=${CORVANE_SODIUM_HOST})
  endif()
  set(prefix ${CMAKE_CURRENT_BINARY_DIR}/libsodium)
  find_program(CORVANE_MAKE NAMES gmake make REQUIRED)
  # Hidden symbols: libsodium's API is linked into the modules, not exported
  # from them (as a static library it marks nothing for export).
  ExternalProject_Add(libsodium_copy
    SOURCE_DIR ${CORVANE_BUNDLED_SODIUM}
    INSTALL_DIR ${prefix}
    CONFIGURE_COMMAND ${CORVANE_BUNDLED_SODIUM}/configure ${host_option} --prefix=<INSTALL_DIR>
      --disable-shared --enable-static --with-pic --disable-dependency-tracking
      "CC=${CMAKE_C_COMPILER}" "AR=${CMAKE_AR}" "RANLIB=${CMAKE_RANLIB}"
      "CFLAGS=-O2 -fvisibility=hidden" CPPFLAGS=-DSODIUM_STATIC
    BUILD_COMMAND ${CORVANE_MAKE} -j${jobs}
    INSTALL_COMMAND ${CORVANE_MAKE} install
    BUILD_BYPRODUCTS ${prefix}/lib/libsodium.a)
  file(MAKE_DIRECTORY ${prefix}/include)
  add_library(corvane_sodium_static STATIC IMPORTED)
  set_target_properties(corvane_sodium_static PROPERTIES IMPORTED_LOCATION ${prefix}/lib/libsodium.a)
  add_dependencies(corvane_sodium_static libsodium_copy)
  target_include_directories(corvane_sodium INTERFACE ${prefix}/include)
  target_compile_definitions(corvane_sodium INTERFACE SODIUM_STATIC)
  target_link_libraries(corvane_sodium INTERFACE corvane_sodium_static)
else()
  message(FATAL_ERROR "libsodium is not installed (or pkg-config cannot find it): install it "
    "(Debian/Ubuntu: sudo apt-get install libsodium-dev pkg-config; macOS: brew install libsodium pkg-config), "
    "or build from the sdist, which carries libsodium's source")
endif()
