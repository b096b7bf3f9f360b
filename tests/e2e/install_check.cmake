# `make install` into a fresh folder (the same rules, run on the test build): the program, its
# icon in every size and the desktop entry that starts the launcher land under the prefix, and the
# installed program answers --version. Run as: cmake -DBUILD_DIR=... -DPREFIX=... -DVERSION=... -P
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed (${status}):\n${out}\n${err}")
endif()

set(expected bin/mirawen share/applications/mirawen.desktop share/icons/hicolor/scalable/apps/mirawen.svg)
foreach(size 16 32 48 128 256)
  list(APPEND expected share/icons/hicolor/${size}x${size}/apps/mirawen.png)
endforeach()
foreach(file IN LISTS expected)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "not installed: ${file}\n${out}")
  endif()
endforeach()

file(READ "${PREFIX}/share/applications/mirawen.desktop" entry)
foreach(line "[Desktop Entry]\n" "Type=Application\n" "Exec=\"${PREFIX}/bin/mirawen\"\n"
             "Icon=${PREFIX}/share/icons/hicolor/scalable/apps/mirawen.svg\n")
  string(FIND "${entry}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the desktop entry lacks \"${line}\":\n${entry}")
  endif()
endforeach()

execute_process(COMMAND "${PREFIX}/bin/mirawen" --version RESULT_VARIABLE status OUTPUT_VARIABLE shown)
if(NOT status EQUAL 0 OR NOT shown STREQUAL "mirawen ${VERSION}\n")
  message(FATAL_ERROR "the installed program answered --version with status ${status}: ${shown}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
