# aarch64-linux-gnu.cmake: the CMake toolchain of the linux-arm64 prebuilt module, Debian's cross
# compiler (g++-aarch64-linux-gnu) with the arm64 libraries of multiarch (liblzma-dev:arm64, in
# /usr/lib/aarch64-linux-gnu). Headers of architecture-independent libraries, such as xxhash.h, are
# the build machine's own.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
