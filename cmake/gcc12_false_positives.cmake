# Warnings g++ 12's optimiser gives on correct code inside libstdc++ and Asio, which stop an
# optimised build when warnings are errors. Each is turned off for the files it shows in, in
# every target that compiles them, and nowhere else. Remove this file when the project moves
# past g++ 12; g++ 13 and later do not report them.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU" OR CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 13)
  return()
endif()

# mirvale_gcc12_quiet(<warning> FILES <paths from the source root> TARGETS <targets>)
function(mirvale_gcc12_quiet warning)
  cmake_parse_arguments(Q "" "" "FILES;TARGETS" ${ARGN})
  set(targets)
  foreach(target IN LISTS Q_TARGETS)
    if(TARGET ${target})
      list(APPEND targets ${target})
    endif()
  endforeach()
  if(targets)
    list(TRANSFORM Q_FILES PREPEND ${PROJECT_SOURCE_DIR}/)
    set_property(SOURCE ${Q_FILES} TARGET_DIRECTORY ${targets}
                 APPEND PROPERTY COMPILE_OPTIONS -Wno-${warning})
  endif()
endfunction()

# Asio's coroutine frame (awaitable_frame_base) brings its own operator new and delete; at
# -O2 g++ 12 matches the frame's release in print_html against a different allocation
# function than the one that made it.
mirvale_gcc12_quiet(mismatched-new-delete
  FILES src/desktop/commands_print.cpp
  TARGETS mirvale_core unit_desktop_print)

# std::expected<std::vector<Cookie>, std::string> passed by value into a callback: at -O2
# g++ 12 sees the vector's pointers as possibly uninitialised while the expected holds them.
mirvale_gcc12_quiet(maybe-uninitialized
  FILES tests/gtk/shell_smoke.cpp
  TARGETS gtk_shell_smoke)

# `"literal" + std::string` inlines basic_string::insert, whose copy g++ 12 at -O3 takes for
# an overlapping memcpy of an impossible size.
mirvale_gcc12_quiet(restrict
  FILES src/downloads/download_table.cpp src/desktop/commands_window.cpp
        tests/unit/downloads/download_table_test.cpp tests/unit/platform/json/json_test.cpp
  TARGETS mirvale_core unit_download_names unit_json)
