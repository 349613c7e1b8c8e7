# The Debian package for Debian 12 (`make package`, CPack's DEB generator): the files a package needs
# beyond the programs' own install rules (manual pages, changelog, copyright), and the package's
# control data. Everything installs under /usr. Dependencies on shared libraries come from
# dpkg-shlibdeps; only what the programs load at run time without linking it is listed by hand.

set(QUON_PACKAGE_MAINTAINER "Quonlabs <packages@quonlabs.com>" CACHE STRING
  "Maintainer field of the Debian package (name <address>)")
set(QUON_PACKAGE_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/quonmixer)

# Debian wants manual pages and changelogs compressed with gzip -9; -n leaves out the name and time
# stamp, so that the same sources give the same package.
find_program(QUON_GZIP gzip REQUIRED)
function(quon_gzipped_copy source output)
  get_filename_component(_plain ${output} NAME_WLE)
  get_filename_component(_folder ${output} DIRECTORY)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${_folder}/${_plain}
    COMMAND ${QUON_GZIP} -9nf ${_folder}/${_plain}
    DEPENDS ${source} VERBATIM)
endfunction()

# One page per program in bin (docs/man); the application's only where it is built.
set(_quon_man_pages quonmixer-headless quonmixerctl suite-command tab-bridge-server)
if(TARGET quonmixer)
  list(APPEND _quon_man_pages quonmixer)
endif()
set(_quon_package_files "")
foreach(page IN LISTS _quon_man_pages)
  set(_page ${CMAKE_BINARY_DIR}/packaging/man/${page}.1.gz)
  quon_gzipped_copy(${PROJECT_SOURCE_DIR}/docs/man/${page}.1 ${_page})
  install(FILES ${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  list(APPEND _quon_package_files ${_page})
endforeach()

# The control interface's description for other programs, and quonmixerctl's shell completions.
install(FILES ${PROJECT_SOURCE_DIR}/src/control/com.quonlabs.QuonMixer1.xml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/interfaces)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/completions/quonmixerctl.bash
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quonmixerctl)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/completions/_quonmixerctl
  DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/completions/quonmixerctl.fish
  DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)

configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog.source @ONLY)
quon_gzipped_copy(${CMAKE_BINARY_DIR}/packaging/changelog.source ${CMAKE_BINARY_DIR}/packaging/doc/changelog.gz)
list(APPEND _quon_package_files ${CMAKE_BINARY_DIR}/packaging/doc/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/packaging/doc/changelog.gz ${PROJECT_SOURCE_DIR}/packaging/copyright
  DESTINATION ${QUON_PACKAGE_DOC_DIR})
add_custom_target(quon-package-documents ALL DEPENDS ${_quon_package_files})

# Folders the install creates get 0755 whatever the umask of the one who builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quonmixer)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR Quonlabs)
set(CPACK_PACKAGE_CONTACT "${QUON_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "volume, equaliser and output device for every application")
set(CPACK_PACKAGE_DESCRIPTION [=[QuonMixer gives every application that plays sound its own channel strip in a
tray popover: volume up to 150 %, mute, solo, balance, a 10-band equaliser and
its own output device, with level meters, scenes, a system-wide equaliser, a
microphone mute and noise shield, and a guard that keeps Bluetooth headsets in
their high-quality mode. It works on PipeWire and on PulseAudio.
.
The package also holds quonmixer-headless (the mixer without a window, driven
from standard input), quonmixerctl (the running mixer from the command line,
over its session D-Bus interface), suite-command and tab-bridge-server, and the browser
extensions for Chromium and Firefox that give every browser tab its own volume
(in /usr/share/quonmixer).]=])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# QML modules are loaded by the QML engine at run time, so dpkg-shlibdeps cannot see them: the
# modules the application's views import (QtQuick, QtQuick.Controls.Basic, QtQuick.Layouts), and
# those the engine then asks for without their packages depending on each other: QtQuick.Templates
# (imported by the controls' implementation) and QtQml.WorkerScript (imported by QtQml itself).
# scripts/check-package.sh starts the application with only these modules in sight.
if(TARGET quonmixer)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, \
qml6-module-qtquick-templates, qml6-module-qtqml-workerscript")
endif()
# The language picker names every language in its own script: Latin, Greek, Cyrillic, Hebrew and
# Arabic come with DejaVu; Thai, Devanagari and the CJK scripts need fonts of their own, without
# which those names draw as empty boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-dejavu-core, fonts-thai-tlwg, fonts-lohit-deva, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES ON)
include(CPack)
