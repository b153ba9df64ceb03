# Compiler settings of a fuzz tree (MIRVALE_FUZZ=ON), included before any target exists so
# that every library the targets link is compiled the same way.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "MIRVALE_FUZZ needs clang 16 or later and libFuzzer: configure with "
                      "CC=clang-16 CXX=clang++-16 (scripts/fuzz does)")
endif()

# libstdc++ 12 offers std::expected only when __cpp_concepts says 202002L (conditionally
# trivial special members). Clang 16 and 17 implement them but still report 201907L, so the
# program's std::expected code would not compile; tell the library what the compiler can
# do. Remove once the fuzz build uses clang 19 or later, which reports 202002L itself.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts>
                      $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
endif()

# Asio turns C++20 coroutines on for clang only with libc++; with libstdc++ they work all
# the same, and the program's library needs them.
add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
