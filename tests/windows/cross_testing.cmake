# Tests of a Windows cross build: GoogleTest built from Debian's sources by the same toolchain, and
# the 64-bit test programs run under wine, one CTest per test program. A 32-bit build has no way
# to run here: its test programs are built and linked, and only the checks of its files run.

set(KESTO_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources, built with the cross toolchain")
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(${KESTO_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(library gtest gtest_main gmock gmock_main)
  if(TARGET ${library} AND NOT TARGET GTest::${library})
    add_library(GTest::${library} ALIAS ${library})
  endif()
endforeach()

if(CMAKE_SIZEOF_VOID_P EQUAL 8 AND NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  # The 64-bit loader itself: the `wine` wrapper may choose the 32-bit one.
  find_program(KESTO_WINE64_LOADER wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
  find_program(KESTO_WINE64_LOADER wine64)
  find_program(KESTO_WINESERVER NAMES wineserver64 wineserver PATHS /usr/lib/wine /usr/lib64/wine NO_DEFAULT_PATH)
  find_program(KESTO_WINESERVER NAMES wineserver64 wineserver)
  if(KESTO_WINE64_LOADER AND KESTO_WINESERVER)
    set(KESTO_WINE_ENVIRONMENT
      WINEPREFIX=${CMAKE_BINARY_DIR}/wineprefix
      WINESERVER=${KESTO_WINESERVER}
      WINEDLLOVERRIDES=mscoree,mshtml=
      WINEDEBUG=-all)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_COMMAND} -E env ${KESTO_WINE_ENVIRONMENT} ${KESTO_WINE64_LOADER})
  endif()
endif()

if(CMAKE_CROSSCOMPILING_EMULATOR)
  message(STATUS "Windows test programs run with: ${CMAKE_CROSSCOMPILING_EMULATOR}")
else()
  message(STATUS "Windows test programs are built but not run: no way to run them here")
endif()

if(KESTO_WINE_ENVIRONMENT)
  # wine's server and the prefix's background processes start once, before the first test, with
  # their output away from CTest's pipes: a wine process that starts them itself hands them its
  # output, and CTest then waits for them.
  set(wine_prefix_script ${CMAKE_CURRENT_LIST_DIR}/wine_prefix.sh)
  add_test(NAME windows_wine_start COMMAND sh ${wine_prefix_script} start ${KESTO_WINE64_LOADER})
  add_test(NAME windows_wine_stop COMMAND sh ${wine_prefix_script} stop ${KESTO_WINE64_LOADER})
  set_tests_properties(windows_wine_start PROPERTIES FIXTURES_SETUP kesto_wine ENVIRONMENT "${KESTO_WINE_ENVIRONMENT}")
  set_tests_properties(windows_wine_stop PROPERTIES FIXTURES_CLEANUP kesto_wine ENVIRONMENT "${KESTO_WINE_ENVIRONMENT}")
endif()

# Registers a test program of a cross build: one CTest that runs all its cases, when it can run.
function(kesto_add_cross_test name)
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    add_test(NAME ${name} COMMAND ${name} ${ARGN})
    if(KESTO_WINE_ENVIRONMENT)
      set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED kesto_wine)
    endif()
  endif()
endfunction()
