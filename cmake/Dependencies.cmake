# Third-party libraries, found the same way in both lanes: natively from the
# Debian packages, in the Windows lane from the prefix built by
# scripts/windows-deps.sh (passed as CMAKE_PREFIX_PATH by the toolchain).

find_package(jsoncpp CONFIG REQUIRED)
if(NOT TARGET kalmet_jsoncpp)
  add_library(kalmet_jsoncpp INTERFACE)
  if(TARGET jsoncpp_static AND (WIN32 OR NOT TARGET jsoncpp_lib))
    target_link_libraries(kalmet_jsoncpp INTERFACE jsoncpp_static)
  else()
    target_link_libraries(kalmet_jsoncpp INTERFACE jsoncpp_lib)
  endif()
endif()

find_package(GTest REQUIRED)

# KALMET_STB_DIR, when given, is where stb_image_write.h is. Otherwise the
# system's /usr/include/stb, or <prefix>/include/stb of CMAKE_PREFIX_PATH
# (the Windows lane's prefix).
if(KALMET_STB_DIR)
  find_path(KALMET_STB_INCLUDE_DIR stb_image_write.h PATHS ${KALMET_STB_DIR}
            NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
endif()
find_path(KALMET_STB_INCLUDE_DIR stb_image_write.h
          PATHS /usr/include/stb PATH_SUFFIXES stb REQUIRED)
add_library(kalmet_stb INTERFACE)
target_include_directories(kalmet_stb SYSTEM INTERFACE ${KALMET_STB_INCLUDE_DIR})

if(KALMET_BENCH AND NOT WIN32)
  find_package(benchmark REQUIRED)
endif()

# The update service checks installers with libcrypto on POSIX; Windows uses
# the system's CNG and WinVerifyTrust instead.
if(NOT WIN32)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()
