# Included at the end of project(Dorvex) by the windows preset: GoogleTest for the cross build,
# compiled from Debian's sources with the same toolchain and found by find_package(GTest) as if it
# were installed.
if(DORVEX_TESTS)
  include(FetchContent)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  FetchContent_Declare(GTest SOURCE_DIR /usr/src/googletest OVERRIDE_FIND_PACKAGE)
  FetchContent_MakeAvailable(GTest)
  # Test lists are read when the tests run, through Wine, not while building.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
