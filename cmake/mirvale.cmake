# Shared build settings of the project's own targets.

# Warnings are errors where the project's own developers and CI build (scripts/test turns
# this on); packagers and users build with other compilers and flags, where a new warning
# must not stop the build.
option(MIRVALE_WERROR "Treat warnings in the project's own code as errors" OFF)

add_library(mirvale_warnings INTERFACE)
target_compile_options(mirvale_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-missing-field-initializers>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
if(MIRVALE_WERROR)
  target_compile_options(mirvale_warnings INTERFACE -Werror)
endif()

# Asio chooses between aligned_alloc and operator new for the memory it recycles (coroutine
# frames, handlers) by whether libstdc++'s configuration header was read before Asio's, so
# files that include them in different orders disagree, and memory that one file allocates
# with aligned_alloc another frees with operator delete (AddressSanitizer's
# alloc-dealloc-mismatch). Every file makes the same choice.
add_compile_definitions(ASIO_DISABLE_STD_ALIGNED_ALLOC)

# Executables that load WebKit export nothing. The linker otherwise exports every weak
# definition (the C++ library's templates) that a library they link defines as well, and the
# dynamic linker binds the library's own calls to the executable's copy, built with the
# executable's flags. JavaScriptCore, built without RTTI, then releases its shared_ptr control
# blocks through a copy whose vptr check, in a sanitizer build, fails on every one of them.
add_library(mirvale_program INTERFACE)
target_link_options(mirvale_program INTERFACE "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/program.map")
set_property(TARGET mirvale_program PROPERTY INTERFACE_LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/program.map)

# A sanitizer build (scripts/test builds one with "address,undefined"): every target of the
# tree is instrumented, and undefined behaviour stops the program instead of being reported
# and ignored.
set(MIRVALE_SANITIZE "" CACHE STRING "Sanitizers to build with, as for -fsanitize= (empty: none)")
if(MIRVALE_SANITIZE)
  add_compile_options(-fsanitize=${MIRVALE_SANITIZE} -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${MIRVALE_SANITIZE})
  if(MIRVALE_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
endif()

# Optimised builds optimise across the modules at link time: the program's code is about
# 40 % smaller, and with it the part of the executable a running program keeps in memory
# (most of it, as the kernel maps a file's pages in groups). Not with the sanitizers or the
# fuzz targets, and never in Debug.
option(MIRVALE_LTO "Link-time optimisation in optimised builds (g++)" ON)
if(MIRVALE_LTO AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND NOT MIRVALE_SANITIZE
   AND NOT MIRVALE_FUZZ AND CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
  include(CheckIPOSupported)
  check_ipo_supported(RESULT mirvale_ipo OUTPUT mirvale_ipo_why LANGUAGES C CXX)
  if(mirvale_ipo)
    set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)
    # Seen only when code is optimised together, and wrong each time: every translation
    # unit names the fields of a coroutine's frame after its own temporaries, so the
    # one-definition check compares two correct copies of a coroutine and finds them
    # different; and g++ 12 reads the short-string buffer of a copied std::string as the
    # string's whole length (-Wstringop-overread) and, at -O3, takes `"literal" +
    # std::string` for an overlapping copy (-Wrestrict, as in gcc12_false_positives.cmake).
    add_link_options(-Wno-odr)
    if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      add_link_options(-Wno-stringop-overread -Wno-restrict)
    endif()
  else()
    message(STATUS "Link-time optimisation is not available: ${mirvale_ipo_why}")
  endif()
endif()

# The web-process extension stays uninstrumented in a sanitizer build (see
# src/platform/webext): WebKit loads it into its own web processes, which are not built with
# the sanitizers, and an instrumented library cannot be loaded there (the ASan runtime has to
# be the first library of the process). Everything of the UI process is instrumented, so the
# end-to-end tests run in the sanitizer build too, with MIRVALE_SANITIZER_ENV as the
# sanitizers' settings: reports stop or fail the program, and the leak check leaves out only
# what the libraries in tests/sanitizer/lsan.supp keep until exit.
set(MIRVALE_SANITIZER_ENV "")
if(MIRVALE_SANITIZE)
  list(APPEND MIRVALE_SANITIZER_ENV
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1"
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/sanitizer/lsan.supp:print_suppressions=0")
endif()

# mirvale_module(NAME SOURCES ... [DEPS ...] [PKG ...])
# A static library of the project's code with the project's warnings; `src/` is
# the include root, so headers are included as "platform/text/text.hpp".
function(mirvale_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE mirvale_warnings)
endfunction()

# mirvale_unit_test(NAME SOURCES ... [DEPS ...])
# A GoogleTest executable whose tests are registered with CTest under the label `unit`.
# `unit_tests` builds them all, and only them (the sanitizer build needs no more); a test
# with the label `unit` that runs another program of the build adds it to `unit_tests`.
add_custom_target(unit_tests)
function(mirvale_unit_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main mirvale_warnings)
  target_compile_definitions(${name} PRIVATE
    MIRVALE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    MIRVALE_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(unit_tests ${name})
  gtest_discover_tests(${name}
    PROPERTIES LABELS unit
    DISCOVERY_TIMEOUT 60)
endfunction()
