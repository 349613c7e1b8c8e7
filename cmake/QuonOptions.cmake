# Warnings, sanitizers and the helpers every folder uses to declare its targets.

add_library(quon_warnings INTERFACE)
target_compile_options(quon_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wimplicit-fallthrough -Wnull-dereference)
if(QUON_WERROR)
  target_compile_options(quon_warnings INTERFACE -Werror)
endif()
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Lock rules declared with the annotations of runtime/QuonMutex.h are checked at compile time.
  target_compile_options(quon_warnings INTERFACE -Wthread-safety)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false positives inside libstdc++ and nlohmann-json at -O1 and above with
  # sanitizers on (it cannot see through the instrumented code).
  target_compile_options(quon_warnings INTERFACE -Wno-maybe-uninitialized -Wno-stringop-overflow
    -Wno-array-bounds -Wno-restrict)
endif()

# What ships resolves every symbol at start, so that the whole relocation table is read-only
# (with the RELRO the toolchain already applies) rather than only its first part.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  add_link_options(LINKER:-z,now)
endif()

if(QUON_SANITIZE STREQUAL "address-undefined")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(QUON_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # Asio's fenced blocks use atomic_thread_fence, which GCC warns about under TSan; its
    # executors synchronise through mutexes, which TSan does understand.
    add_compile_options(-Wno-tsan)
  endif()
  add_link_options(-fsanitize=thread)
elseif(NOT QUON_SANITIZE STREQUAL "")
  message(FATAL_ERROR "Unknown QUON_SANITIZE value '${QUON_SANITIZE}'")
endif()

if(QUON_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "The fuzz targets need clang (use the 'fuzz' preset)")
  endif()
  # Libraries get coverage instrumentation; only the fuzz executables link the fuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# quon_glob_sources(<var> <dir>): every .cpp below <dir>, re-globbed when files are added.
function(quon_glob_sources var dir)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  set(${var} ${_sources} PARENT_SCOPE)
endfunction()
