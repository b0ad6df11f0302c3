# libsodium for the modules, as the target corvane_sodium: the system's when
# pkg-config finds it, otherwise the copy of its source that the sdist
# carries in third_party/libsodium (Debian's source package, its patches
# applied), compiled here into a static, position-independent library with
# hidden symbols. The release wheels build that copy too
# (CORVANE_BUNDLED_SODIUM=ON), with the compiler of their target.
#
# The copy is compiled without running its configure script: the
# settings its configure finds on the platforms built here are set below
# from the platform itself. Left out on purpose: the instruction-set
# variants (SSE, AVX, RDRAND and the assembly files), which only make some
# primitives faster; the portable code of every primitive is always built,
# and it gives the same results.
set(CORVANE_SODIUM_SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/third_party/libsodium)
option(CORVANE_BUNDLED_SODIUM "build the copy of libsodium in third_party/ even where pkg-config finds one" OFF)

if(NOT CORVANE_BUNDLED_SODIUM)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    # The shared library on purpose: Debian's static archive is not position independent.
    pkg_check_modules(SODIUM QUIET IMPORTED_TARGET libsodium)
  endif()
endif()

add_library(corvane_sodium INTERFACE)
if(TARGET PkgConfig::SODIUM)
  message(STATUS "libsodium ${SODIUM_VERSION}: found through pkg-config")
  target_link_libraries(corvane_sodium INTERFACE PkgConfig::SODIUM)
elseif(EXISTS ${CORVANE_SODIUM_SOURCE}/src/libsodium/include/sodium/version.h.in)
  if(CORVANE_BUNDLED_SODIUM)
    message(STATUS "libsodium: building the copy in third_party/libsodium")
  else()
    message(STATUS "libsodium: not found through pkg-config; building the copy in third_party/libsodium")
  endif()
  enable_language(C)
  set(sodium ${CORVANE_SODIUM_SOURCE}/src/libsodium)

  # version.h, as configure writes it: the numbers come from configure.ac.
  file(STRINGS ${CORVANE_SODIUM_SOURCE}/configure.ac init REGEX "^AC_INIT\\(\\[libsodium\\],\\[[^]]+\\]")
  string(REGEX REPLACE "^AC_INIT\\(\\[libsodium\\],\\[([^]]+)\\].*" "\\1" VERSION "${init}")
  foreach(part MAJOR MINOR)
    file(STRINGS ${CORVANE_SODIUM_SOURCE}/configure.ac line REGEX "^SODIUM_LIBRARY_VERSION_${part}=[0-9]+$")
    string(REGEX REPLACE "^[^=]*=" "" SODIUM_LIBRARY_VERSION_${part} "${line}")
  endforeach()
  if(NOT VERSION OR NOT SODIUM_LIBRARY_VERSION_MAJOR OR NOT SODIUM_LIBRARY_VERSION_MINOR)
    message(FATAL_ERROR "libsodium: no version found in ${CORVANE_SODIUM_SOURCE}/configure.ac")
  endif()
  set(SODIUM_LIBRARY_MINIMAL_DEF "")
  # The headers, with it, in the build tree (the copy may be read-only).
  set(generated ${CMAKE_CURRENT_BINARY_DIR}/libsodium-include)
  file(COPY ${sodium}/include/ DESTINATION ${generated} FILES_MATCHING PATTERN "*.h")
  configure_file(${sodium}/include/sodium/version.h.in ${generated}/sodium/version.h @ONLY)

  # Every C file of the library; the variants for instruction sets
  # compile to nothing without their settings.
  file(GLOB_RECURSE sodium_sources ${sodium}/*.c)
  add_library(corvane_sodium_static STATIC ${sodium_sources})
  set_target_properties(corvane_sodium_static PROPERTIES
    C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
  target_include_directories(corvane_sodium_static PUBLIC ${generated} PRIVATE ${generated}/sodium)
  target_compile_definitions(corvane_sodium_static PUBLIC SODIUM_STATIC PRIVATE CONFIGURED=1)

  set(settings HAVE_GETPID HAVE_NANOSLEEP)
  if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang")
    list(APPEND settings HAVE_ATOMIC_OPS HAVE_INLINE_ASM HAVE_C_VARARRAYS HAVE_ALLOCA "TLS=_Thread_local")
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
      list(APPEND settings HAVE_TI_MODE)
    endif()
  endif()
  if(CMAKE_C_BYTE_ORDER STREQUAL "LITTLE_ENDIAN")
    list(APPEND settings NATIVE_LITTLE_ENDIAN)
  endif()
  if(WIN32)
    # The random source (RtlGenRandom) is in ADVAPI32.
    target_link_libraries(corvane_sodium_static PRIVATE advapi32)
  else()
    list(APPEND settings HAVE_PTHREAD HAVE_SYS_MMAN_H HAVE_MMAP HAVE_MLOCK HAVE_MPROTECT
         HAVE_POSIX_MEMALIGN HAVE_DLFCN_H)
    if(CMAKE_SYSTEM_NAME MATCHES "^(Linux|Darwin)$")
      list(APPEND settings HAVE_ALLOCA_H HAVE_MADVISE HAVE_SYS_RANDOM_H HAVE_PTHREAD_PRIO_INHERIT)
      if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang")
        list(APPEND settings HAVE_WEAK_SYMBOLS)
      endif()
    endif()
    if(CMAKE_SYSTEM_NAME STREQUAL "Darwin")
      list(APPEND settings HAVE_ARC4RANDOM HAVE_ARC4RANDOM_BUF HAVE_MEMSET_S)
    endif()
  endif()
  target_compile_definitions(corvane_sodium_static PRIVATE ${settings})
  if(CMAKE_C_COMPILER_ID MATCHES "GNU|Clang")
    # Its own warnings are not ours to fix: the modules' flags are not its flags.
    target_compile_options(corvane_sodium_static PRIVATE -w)
  endif()
  target_link_libraries(corvane_sodium INTERFACE corvane_sodium_static)
else()
  message(FATAL_ERROR "libsodium is not installed (or pkg-config cannot find it): install it "
    "(Debian/Ubuntu: sudo apt-get install libsodium-dev pkg-config; macOS: brew install libsodium pkg-config), "
    "or build from the sdist, which carries libsodium's source")
endif()
