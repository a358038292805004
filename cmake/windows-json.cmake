# nlohmann/json for the cross build: header-only, so Debian's headers serve. They are copied into
# a folder of their own, because adding /usr/include itself would bring the build machine's C
# headers into a Windows build. Defines the target name the Linux build gets from find_package.
find_path(DORVEX_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH REQUIRED)
file(COPY ${DORVEX_NLOHMANN_INCLUDE}/nlohmann DESTINATION ${CMAKE_BINARY_DIR}/third_party/include)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE
                           ${CMAKE_BINARY_DIR}/third_party/include)
