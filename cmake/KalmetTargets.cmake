# One library target per folder. Sources are the folder's .cc files, less
# tests and the other system's files (name_win.cc / name_posix.cc); unit tests
# (*_test.cc) form one test program per folder.
if(WIN32)
  set(KALMET_OTHER_OS posix)
else()
  set(KALMET_OTHER_OS win)
endif()

# Under Wine each test runs in the Wine prefix of its ctest slot
# (wine-slot.sh); the toolchain found Wine.
if(WIN32 AND CMAKE_CROSSCOMPILING AND KALMET_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR
      "${CMAKE_CURRENT_LIST_DIR}/wine-slot.sh;${KALMET_WINE}")
endif()

function(kalmet_library name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "(_test|_${KALMET_OTHER_OS}|_${KALMET_OTHER_OS}_test)\\.cc$")
  foreach(ex IN LISTS A_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "/${ex}$")
  endforeach()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    # A folder whose code has not landed yet.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  list(FILTER tests EXCLUDE REGEX "_${KALMET_OTHER_OS}_test\\.cc$")
  if(tests AND KALMET_TESTS)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${A_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    # Under Wine each test takes a slot, that is a Wine prefix of its own,
    # so that tests run side by side (cmake/wine-slot.sh).
    set(slot)
    if(WIN32 AND CMAKE_CROSSCOMPILING)
      set(slot RESOURCE_GROUPS wine:1)
    endif()
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST
                         DISCOVERY_TIMEOUT 60
                         PROPERTIES TIMEOUT 120 ${slot})
  endif()
endfunction()
