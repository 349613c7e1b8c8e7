# QUON_RELEASE_DATE (2026-12-13) and QUON_RELEASE_DATE_RFC2822 (Sun, 13 Dec 2026 10:15:00 +0000):
# when this version was made, for the AppStream release and the package's changelog. It is the time
# of the commit the tree was built from, so that every build of one commit says the same; a tree
# without git history (a source archive) uses the time of configuration. SOURCE_DATE_EPOCH, when
# the environment sets it (reproducible builds), wins over both.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(_quon_epoch "$ENV{SOURCE_DATE_EPOCH}")
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
      OUTPUT_VARIABLE _quon_epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
endif()
# string(TIMESTAMP) formats SOURCE_DATE_EPOCH when it is set, the current time otherwise.
set(_quon_saved_epoch "$ENV{SOURCE_DATE_EPOCH}")
if(_quon_epoch MATCHES "^[0-9]+$")
  set(ENV{SOURCE_DATE_EPOCH} "${_quon_epoch}")
endif()
string(TIMESTAMP QUON_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP QUON_RELEASE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(ENV{SOURCE_DATE_EPOCH} "${_quon_saved_epoch}")
if(_quon_saved_epoch STREQUAL "")
  unset(ENV{SOURCE_DATE_EPOCH})
endif()
