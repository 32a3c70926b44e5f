# Cross builds for linux/arm64 with Debian's g++-aarch64-linux-gnu.
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake -DORVANEL_TARGET_ROOT=DIR ...
#
# The compiler brings its own glibc (/usr/aarch64-linux-gnu); the other
# libraries are Debian's arm64 packages unpacked under ORVANEL_TARGET_ROOT
# (scripts/dist-agent makes that folder), so the host's own packages stay as
# they are: multiarch would have to move them to the arm64 versions.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The toolchain file is read again by try_compile projects, which see only
# what is passed on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANEL_TARGET_ROOT)
if(NOT ORVANEL_TARGET_ROOT)
  set(ORVANEL_TARGET_ROOT "$ENV{ORVANEL_TARGET_ROOT}")
endif()
if(NOT IS_DIRECTORY "${ORVANEL_TARGET_ROOT}/usr/include")
  message(FATAL_ERROR "ORVANEL_TARGET_ROOT (\"${ORVANEL_TARGET_ROOT}\") holds no unpacked arm64 packages")
endif()

set(CMAKE_FIND_ROOT_PATH ${ORVANEL_TARGET_ROOT} /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Headers of the unpacked packages: the arch folder first (OpenSSL's
# configuration), as Debian's own compiler searches them. A header's own
# path (OpenSSL's allocation macros name __FILE__) reads as on the target.
set(target_includes "-isystem ${ORVANEL_TARGET_ROOT}/usr/include/aarch64-linux-gnu -isystem ${ORVANEL_TARGET_ROOT}/usr/include -ffile-prefix-map=${ORVANEL_TARGET_ROOT}=")
set(CMAKE_C_FLAGS_INIT "${target_includes}")
set(CMAKE_CXX_FLAGS_INIT "${target_includes}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-L${ORVANEL_TARGET_ROOT}/usr/lib/aarch64-linux-gnu")

# pkg-config reads the arm64 .pc files only, their paths under the root.
set(ENV{PKG_CONFIG_LIBDIR} "${ORVANEL_TARGET_ROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${ORVANEL_TARGET_ROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ORVANEL_TARGET_ROOT}")
set(ENV{PKG_CONFIG_PATH} "")
