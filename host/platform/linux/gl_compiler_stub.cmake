# The GL driver's compiler stub (platform/linux/library_stubs.h): made from the imports of the
# installed Mesa driver, whose LLVM symbols it defines as functions that do nothing and return
# zero (data symbols as zeroed space), under LLVM's symbol version. Sets DORVEX_GL_DRIVER and
# DORVEX_GL_COMPILER (the driver, and the library's name) when the driver links LLVM; else the
# client is built without the stub.
set(DORVEX_GL_DRIVER /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/dri/swrast_dri.so)
set(DORVEX_GL_COMPILER "")
if(CMAKE_LIBRARY_ARCHITECTURE AND EXISTS ${DORVEX_GL_DRIVER} AND CMAKE_NM AND CMAKE_READELF)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${DORVEX_GL_DRIVER})
  execute_process(COMMAND ${CMAKE_READELF} -d ${DORVEX_GL_DRIVER} OUTPUT_VARIABLE dynamic
                  RESULT_VARIABLE failed ERROR_QUIET)
  if(NOT failed AND dynamic MATCHES "\\[(libLLVM[^]]*)\\]")
    set(DORVEX_GL_COMPILER ${CMAKE_MATCH_1})
  endif()
endif()

if(DORVEX_GL_COMPILER)
  execute_process(COMMAND ${CMAKE_NM} -D --undefined-only ${DORVEX_GL_DRIVER}
                  OUTPUT_VARIABLE imports RESULT_VARIABLE failed ERROR_QUIET)
  string(REGEX MATCHALL "[A-Za-z0-9_]+@LLVM[A-Za-z0-9_.]*" imports "${imports}")
  set(functions "")
  set(data "")
  set(version "")
  foreach(import ${imports})
    string(REGEX MATCH "^([^@]+)@(.+)$" _ ${import})
    set(name ${CMAKE_MATCH_1})
    set(version ${CMAKE_MATCH_2})
    # Type information and virtual tables are the data the driver refers to.
    if(name MATCHES "^_ZT[ISV]")
      string(APPEND data "STUB const void* ${name}[16];\n")
    else()
      string(APPEND functions "STUB_FUNCTION(${name})\n")
    endif()
  endforeach()
  if(failed OR NOT version)
    set(DORVEX_GL_COMPILER "")
  endif()
endif()

if(DORVEX_GL_COMPILER)
  set(DORVEX_GL_COMPILER_STUB_SOURCE ${CMAKE_BINARY_DIR}/gl_compiler_stub.c)
  set(DORVEX_GL_COMPILER_STUB_VERSIONS ${CMAKE_BINARY_DIR}/gl_compiler_stub.map)
  file(CONFIGURE OUTPUT ${DORVEX_GL_COMPILER_STUB_SOURCE} CONTENT
"/* Made at configure time from the imports of @DORVEX_GL_DRIVER@. */
#define STUB __attribute__((visibility(\"default\")))
static long nothing(void) { return 0; }
#define STUB_FUNCTION(name) STUB extern long name(void) __attribute__((alias(\"nothing\")));
@functions@@data@")
  file(CONFIGURE OUTPUT ${DORVEX_GL_COMPILER_STUB_VERSIONS} CONTENT "@version@ { global: *; };\n")
endif()

# Plain C without the sanitizers, since only WebKit's web process loads it.
function(dorvex_add_gl_compiler_stub target folder)
  add_library(${target} SHARED ${DORVEX_GL_COMPILER_STUB_SOURCE})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${DORVEX_GL_COMPILER} SUFFIX "" NO_SONAME ON COMPILE_OPTIONS ""
    LINK_OPTIONS "" C_VISIBILITY_PRESET hidden LIBRARY_OUTPUT_DIRECTORY ${folder}
    LINK_DEPENDS ${DORVEX_GL_COMPILER_STUB_VERSIONS})
  target_link_options(${target} PRIVATE "LINKER:-soname,${DORVEX_GL_COMPILER}"
                      "LINKER:--version-script=${DORVEX_GL_COMPILER_STUB_VERSIONS}")
endfunction()
