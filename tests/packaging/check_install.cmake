# cmake -DBUILD_DIR=... -DPREFIX=... -DSOURCE_DIR=... -DORIGIN=... -DVERSION=... -P check_install.cmake
# Installs the build into a fresh prefix and checks that the files the desktop and software
# centres look for are there, under the names the application identifier gives them.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${err}")
endif()

set(expected
  bin/mirvale
  share/applications/vn.mirvale.Mirvale.desktop
  share/metainfo/vn.mirvale.Mirvale.metainfo.xml
  share/icons/hicolor/scalable/apps/vn.mirvale.Mirvale.svg
  share/icons/hicolor/32x32/apps/vn.mirvale.Mirvale.png
  share/icons/hicolor/128x128/apps/vn.mirvale.Mirvale.png
  share/icons/hicolor/256x256/apps/vn.mirvale.Mirvale.png
  share/man/man1/mirvale.1)
foreach(path IN LISTS expected)
  if(NOT EXISTS ${PREFIX}/${path})
    message(FATAL_ERROR "cmake --install did not install ${path}")
  endif()
endforeach()
file(GLOB webext ${PREFIX}/lib*/mirvale/web-extensions/mirvale-webext.so
                 ${PREFIX}/lib*/*/mirvale/web-extensions/mirvale-webext.so)
if(NOT webext)
  message(FATAL_ERROR "cmake --install did not install the web extension")
endif()

file(READ ${SOURCE_DIR}/ui/logo.svg logo)
file(READ ${PREFIX}/share/icons/hicolor/scalable/apps/vn.mirvale.Mirvale.svg icon)
if(NOT icon STREQUAL logo)
  message(FATAL_ERROR "the scalable icon is not ui/logo.svg")
endif()

# Launchers find the program by words beside its name, in English and in Vietnamese.
file(READ ${PREFIX}/share/applications/vn.mirvale.Mirvale.desktop entry)
foreach(key "Keywords=" "Keywords[vi]=")
  string(FIND "${entry}" "\n${key}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the installed desktop entry lacks ${key}")
  endif()
endforeach()

# The manual page is well-formed troff: man formats it without a warning.
find_program(MAN man)
if(MAN)
  execute_process(COMMAND ${MAN} --warnings -E UTF-8 -l ${PREFIX}/share/man/man1/mirvale.1
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "the manual page does not format cleanly: ${err}")
  endif()
endif()

# The metainfo is configured: the homepage is the build's origin, the release its version.
file(READ ${PREFIX}/share/metainfo/vn.mirvale.Mirvale.metainfo.xml metainfo)
foreach(needle
    "<id>vn.mirvale.Mirvale</id>"
    "<url type=\"homepage\">${ORIGIN}</url>"
    "<release version=\"${VERSION}\""
    "<launchable type=\"desktop-id\">vn.mirvale.Mirvale.desktop</launchable>")
  string(FIND "${metainfo}" "${needle}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the installed metainfo lacks ${needle}")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
