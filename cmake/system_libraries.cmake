# system_libraries.cmake: finds the system libraries the engine links, wherever they are installed.
#
# Searched in CMake's own places (CMAKE_PREFIX_PATH first, then the system prefixes), the folders
# pkg-config names, and the Homebrew and MacPorts prefixes. What is missing ends the configure with
# one message, after its names are written to missing-libraries.txt in the build folder, from which
# scripts/build.js names the packages to install (scripts/system-deps.js, under the same names).
#
# Defines DIVSUFSORT_INCLUDE_DIR, DIVSUFSORT_LIBRARY, DIVSUFSORT64_LIBRARY, LibLZMA::LibLZMA and
# XXHASH_INCLUDE_DIR. xxHash is used by its header alone (the engine compiles it in), so neither the
# module nor the prebuilt one links an xxHash library.

set(VORLIX_MISSING_LIBRARIES_FILE ${CMAKE_BINARY_DIR}/missing-libraries.txt)
file(REMOVE ${VORLIX_MISSING_LIBRARIES_FILE})

if(VORLIX_STATIC_DEPS)
  # The prebuilt module carries the libraries inside: only archives will do.
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
endif()

list(APPEND CMAKE_SYSTEM_PREFIX_PATH /opt/homebrew /home/linuxbrew/.linuxbrew /opt/local)

find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(PC_DIVSUFSORT QUIET libdivsufsort)
  pkg_check_modules(PC_XXHASH QUIET libxxhash)
endif()

find_path(DIVSUFSORT_INCLUDE_DIR divsufsort.h HINTS ${PC_DIVSUFSORT_INCLUDE_DIRS})
find_library(DIVSUFSORT_LIBRARY divsufsort HINTS ${PC_DIVSUFSORT_LIBRARY_DIRS})
find_library(DIVSUFSORT64_LIBRARY divsufsort64 HINTS ${PC_DIVSUFSORT_LIBRARY_DIRS})
find_package(LibLZMA)
find_path(XXHASH_INCLUDE_DIR xxhash.h HINTS ${PC_XXHASH_INCLUDE_DIRS})

set(VORLIX_MISSING_LIBRARIES "")
if(NOT DIVSUFSORT_INCLUDE_DIR OR NOT DIVSUFSORT_LIBRARY OR NOT DIVSUFSORT64_LIBRARY)
  list(APPEND VORLIX_MISSING_LIBRARIES libdivsufsort)
endif()
if(NOT LIBLZMA_FOUND)
  list(APPEND VORLIX_MISSING_LIBRARIES liblzma)
endif()
if(NOT XXHASH_INCLUDE_DIR)
  list(APPEND VORLIX_MISSING_LIBRARIES libxxhash)
endif()

if(VORLIX_MISSING_LIBRARIES)
  list(JOIN VORLIX_MISSING_LIBRARIES " " VORLIX_MISSING_TEXT)
  file(WRITE ${VORLIX_MISSING_LIBRARIES_FILE} "${VORLIX_MISSING_TEXT}\n")
  message(FATAL_ERROR "vorlix: not found: ${VORLIX_MISSING_TEXT}. Install their development packages "
    "(the README's Install section names them for each system), or add their prefix to CMAKE_PREFIX_PATH.")
endif()
