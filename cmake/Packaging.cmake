# Installation and the Debian package.
#
# `cmake --install` puts the program and its manual page under the prefix;
# `cpack -G DEB` in the build directory wraps the same files into a .deb. Only
# `chess` is installed, with its example fleet configuration: the probe, the
# benchmarks, the load and fleet tools and the tests are developer tools that
# stay in the build directory. The version is the one
# of project() in the top-level CMakeLists.txt; nothing here repeats it.

include(GNUInstallDirs)

install(TARGETS chess RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page: doc/chess.6 with the version added to its title line
# (".TH CHESS 6 date "chess" ..." becomes "chess X.Y.Z"), compressed as Debian
# wants its manual pages. Done at configure time, so that `cmake --install`
# works after building any target; an edit of the page re-runs the configure.
set(chess_manpage_source ${PROJECT_SOURCE_DIR}/doc/chess.6)
set(chess_manpage ${PROJECT_BINARY_DIR}/doc/chess.6)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${chess_manpage_source})
file(READ ${chess_manpage_source} chess_manpage_text)
string(REGEX REPLACE "(\n\\.TH CHESS 6 [^ \n]+ )\"chess\"" "\\1\"chess ${PROJECT_VERSION}\""
       chess_manpage_versioned "${chess_manpage_text}")
if(chess_manpage_versioned STREQUAL chess_manpage_text)
  message(FATAL_ERROR "doc/chess.6: no line '.TH CHESS 6 <date> \"chess\" ...' to put the version in")
endif()
file(WRITE ${chess_manpage} "${chess_manpage_versioned}")

find_program(CHESS_GZIP gzip)
if(CHESS_GZIP)
  # -n leaves the name and time stamp out, so the same page gives the same bytes.
  execute_process(COMMAND ${CHESS_GZIP} -9 -n -f -k ${chess_manpage} RESULT_VARIABLE gzip_status)
  if(NOT gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip failed on ${chess_manpage}")
  endif()
  install(FILES ${chess_manpage}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
else()
  install(FILES ${chess_manpage} DESTINATION ${CMAKE_INSTALL_MANDIR}/man6)
endif()

# Example configuration for running servers as a fleet behind HAProxy (see the
# README's deployment section): /usr/share/doc/chess/examples/fleet/.
install(FILES
  ${PROJECT_SOURCE_DIR}/doc/fleet/haproxy.cfg
  ${PROJECT_SOURCE_DIR}/doc/fleet/chess-node@.service
  ${PROJECT_SOURCE_DIR}/doc/fleet/chess-node@.socket
  ${PROJECT_SOURCE_DIR}/doc/fleet/redis-chess.conf
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/fleet)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME chess)
set(CPACK_PACKAGE_VENDOR "Seed 0f9a625d maintainers")
set(CPACK_PACKAGE_CONTACT "Seed 0f9a625d maintainers <maintainers@users.noreply.c-seed-0f9a625d.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "terminal chess against the computer or over the network")
# CPack puts the summary first as the synopsis and indents this long
# description under it, as the control file wants it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "chess is a chess program for the terminal. 'chess play' plays a game
against a built-in computer opponent. 'chess server' runs a server that
pairs players into rooms and referees their games over a plain-text line
protocol, and 'chess connect' is its console client ('chess connect --live'
shows the opponent's moves as they happen). See chess(6).")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)

# The shared libraries the build links against: computed by dpkg-shlibdeps from
# the binary where it is installed, else the packages any g++ or clang build
# needs plus libedit2, the live client's line editor, and libhiredis0.14, the
# shared lobby's Redis client.
find_program(CHESS_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(CHESS_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libedit2, libhiredis0.14")
endif()

include(CPack)
