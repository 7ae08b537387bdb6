# Flags of the fuzz build, included from the top-level CMakeLists.txt before
# the dependencies are looked up. Every library gets coverage instrumentation
# and AddressSanitizer + UndefinedBehaviorSanitizer; the targets in this
# folder add libFuzzer's main (CMakeLists.txt here).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "KALMET_FUZZ needs clang (cmake --preset fuzz)")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                    -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
add_link_options(-fsanitize=address,undefined)

# JsonCpp parses most of what the targets are fed. Built from its source here,
# it is instrumented too, so the fuzzer sees its branches. The source is the
# one scripts/deps.sh native fetches (the version of the installed headers);
# without it the installed, uninstrumented library is used.
file(GLOB KALMET_FUZZ_JSONCPP_DIRS LIST_DIRECTORIES true
     ${CMAKE_SOURCE_DIR}/build/native-deps/apt/src/libjsoncpp-dev/libjsoncpp-*
     ${CMAKE_SOURCE_DIR}/build/native-deps/apt/src/libjsoncpp-[0-9]*)
set(KALMET_JSONCPP_SOURCE_DIR "" CACHE PATH "JsonCpp source for the fuzz build")
if(NOT KALMET_JSONCPP_SOURCE_DIR AND KALMET_FUZZ_JSONCPP_DIRS)
  list(GET KALMET_FUZZ_JSONCPP_DIRS 0 KALMET_JSONCPP_SOURCE_DIR)
endif()
if(KALMET_JSONCPP_SOURCE_DIR AND
   EXISTS "${KALMET_JSONCPP_SOURCE_DIR}/src/lib_json/json_reader.cpp")
  message(STATUS "fuzz: instrumented JsonCpp from ${KALMET_JSONCPP_SOURCE_DIR}")
  file(GLOB jsoncpp_srcs ${KALMET_JSONCPP_SOURCE_DIR}/src/lib_json/*.cpp)
  add_library(kalmet_fuzz_jsoncpp STATIC ${jsoncpp_srcs})
  target_include_directories(kalmet_fuzz_jsoncpp SYSTEM PUBLIC
      ${KALMET_JSONCPP_SOURCE_DIR}/include)
  target_include_directories(kalmet_fuzz_jsoncpp PRIVATE
      ${KALMET_JSONCPP_SOURCE_DIR}/src/lib_json)
  target_compile_options(kalmet_fuzz_jsoncpp PRIVATE -w)
  add_library(kalmet_jsoncpp INTERFACE)
  target_link_libraries(kalmet_jsoncpp INTERFACE kalmet_fuzz_jsoncpp)
else()
  message(STATUS "fuzz: JsonCpp source not found (scripts/deps.sh native "
                 "fetches it); using the installed library")
endif()
