# Installs the build folder BUILD_DIR under a fresh PREFIX and checks that a user gets what the
# application needs at run time: the program, its desktop entry and icon, both browser extensions
# and every shipped translation catalogue (where the text lookup searches for them).
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result})")
endif()
set(expected
  bin/quonmixer
  share/applications/com.quonlabs.quonmixer.desktop
  share/icons/hicolor/scalable/apps/quonmixer.svg
  share/quonmixer/chrome-extension/manifest.json
  share/quonmixer/firefox-extension/manifest.json)
file(GLOB catalogues RELATIVE "${SOURCE_DIR}/src/app/localizations" "${SOURCE_DIR}/src/app/localizations/*.json")
foreach(catalogue IN LISTS catalogues)
  list(APPEND expected "share/quonmixer/Localizations/${catalogue}")
endforeach()
foreach(path IN LISTS expected)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
file(STRINGS "${PREFIX}/share/applications/com.quonlabs.quonmixer.desktop" exec REGEX "^Exec=")
if(NOT exec STREQUAL "Exec=quonmixer")
  message(FATAL_ERROR "the desktop entry starts '${exec}', not the installed program")
endif()
file(REMOVE_RECURSE "${PREFIX}")
