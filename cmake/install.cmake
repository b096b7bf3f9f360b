# `make install` (cmake --install with PREFIX): the program, its icon in the sizes desktops and
# trays look for, and a desktop entry that starts the launcher (the program without a flag).
include(GNUInstallDirs)

# The desktop entry names the program and the icon by their full paths, so that it works for any
# prefix, also one outside the search paths; the prefix may be given only when installing, so the
# entry is written then. A prefix the entry cannot hold stops the install before it copies anything.
install(CODE "
  get_filename_component(mirawen_prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
  if(mirawen_prefix MATCHES \"[\\\"`$\\\\\\\\]\")
    message(FATAL_ERROR \"The install prefix must not hold a quote, backquote, dollar or backslash: \${mirawen_prefix}\")
  endif()
")

install(TARGETS mirawen RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(MIRAWEN_ICONS ${CMAKE_SOURCE_DIR}/src/desktop_app/data/icons)
set(MIRAWEN_ICON_THEME ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES ${MIRAWEN_ICONS}/mirawen.svg DESTINATION ${MIRAWEN_ICON_THEME}/scalable/apps)
foreach(size 16 32 48 128 256)
  install(FILES ${MIRAWEN_ICONS}/mirawen-${size}.png DESTINATION ${MIRAWEN_ICON_THEME}/${size}x${size}/apps
          RENAME mirawen.png)
endforeach()

install(CODE "
  set(MIRAWEN_EXEC \"\\\"\${mirawen_prefix}/${CMAKE_INSTALL_BINDIR}/mirawen\\\"\")
  set(MIRAWEN_ICON \"\${mirawen_prefix}/${MIRAWEN_ICON_THEME}/scalable/apps/mirawen.svg\")
  configure_file(\"${CMAKE_SOURCE_DIR}/cmake/mirawen.desktop.in\" \"${CMAKE_BINARY_DIR}/install/mirawen.desktop\" @ONLY)
  file(INSTALL \"${CMAKE_BINARY_DIR}/install/mirawen.desktop\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
")
