# Third-party libraries, found the same way in both lanes: natively from the
# Debian packages, in the Windows lane from the prefix built by
# scripts/deps.sh windows (passed as CMAKE_PREFIX_PATH by the toolchain).
# KALMET_NATIVE_DEPS_PREFIX, when it names a prefix built by
# scripts/deps.sh native, supplies a static JsonCpp to the native lane.

if(NOT WIN32 AND KALMET_NATIVE_DEPS_PREFIX AND
   EXISTS "${KALMET_NATIVE_DEPS_PREFIX}")
  list(PREPEND CMAKE_PREFIX_PATH "${KALMET_NATIVE_DEPS_PREFIX}")
  # A tree configured before the prefix was built keeps the system's JsonCpp
  # in its cache; look again, so that kalmet becomes static.
  string(FIND "${jsoncpp_DIR}" "${KALMET_NATIVE_DEPS_PREFIX}/" at)
  if(jsoncpp_DIR AND NOT at EQUAL 0)
    unset(jsoncpp_DIR CACHE)
  endif()
endif()

find_package(jsoncpp CONFIG REQUIRED)
# KALMET_JSONCPP_STATIC tells whether the JsonCpp linked is an archive, so that
# a program may be linked fully static (Debian ships JsonCpp only shared).
if(NOT TARGET kalmet_jsoncpp)
  add_library(kalmet_jsoncpp INTERFACE)
  if(TARGET jsoncpp_static AND (WIN32 OR NOT TARGET jsoncpp_lib))
    target_link_libraries(kalmet_jsoncpp INTERFACE jsoncpp_static)
    set(KALMET_JSONCPP_STATIC ON)
  else()
    target_link_libraries(kalmet_jsoncpp INTERFACE jsoncpp_lib)
    set(KALMET_JSONCPP_STATIC OFF)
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

# toml++ (headers only) reads TOML configuration files: /usr/include/toml++
# natively, <prefix>/include/toml++ in the Windows lane. Without exceptions,
# so that a parse error is a value, as everywhere else in the code. Its
# internal checks are kept in every build by mcp-install/toml_check.cc, the
# one file that includes it.
find_path(KALMET_TOML_INCLUDE_DIR toml++/toml.h REQUIRED)
add_library(kalmet_tomlplusplus INTERFACE)
target_include_directories(kalmet_tomlplusplus SYSTEM INTERFACE
                           ${KALMET_TOML_INCLUDE_DIR})
target_compile_definitions(kalmet_tomlplusplus INTERFACE TOML_EXCEPTIONS=0
                           TOML_HEADER_ONLY=1)

# libdeflate compresses PNG images, linked statically in both lanes: Debian's
# libdeflate.a natively, the prefix's in the Windows lane.
find_path(KALMET_DEFLATE_INCLUDE_DIR libdeflate.h REQUIRED)
find_library(KALMET_DEFLATE_LIBRARY NAMES libdeflate.a deflate REQUIRED)
add_library(kalmet_deflate INTERFACE)
target_include_directories(kalmet_deflate SYSTEM INTERFACE
                           ${KALMET_DEFLATE_INCLUDE_DIR})
target_link_libraries(kalmet_deflate INTERFACE ${KALMET_DEFLATE_LIBRARY})

if(KALMET_BENCH AND NOT WIN32)
  find_package(benchmark REQUIRED)
endif()

# The update service checks installers with libcrypto on POSIX; Windows uses
# the system's CNG and WinVerifyTrust instead.
if(NOT WIN32)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
endif()
