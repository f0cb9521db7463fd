# The SQLite amalgamation lives in a cache outside the source tree (scripts/fetch-sqlite.sh puts it there and
# checks it). The build checks the digests again, so a tampered or half-written cache never compiles.
set(TARNWICK_SQLITE_DIR "" CACHE PATH "Folder holding sqlite3.c and sqlite3.h (3.54.1)")
if(NOT TARNWICK_SQLITE_DIR)
  if(DEFINED ENV{TARNWICK_DEPS_CACHE})
    set(_deps "$ENV{TARNWICK_DEPS_CACHE}")
  elseif(DEFINED ENV{XDG_CACHE_HOME})
    set(_deps "$ENV{XDG_CACHE_HOME}/tarnwick-deps")
  else()
    set(_deps "$ENV{HOME}/.cache/tarnwick-deps")
  endif()
  set(TARNWICK_SQLITE_DIR "${_deps}/sqlite-3.54.1" CACHE PATH "" FORCE)
endif()

file(STRINGS "${CMAKE_CURRENT_SOURCE_DIR}/deps/sqlite3/SHA256SUMS" _sums)
foreach(_line IN LISTS _sums)
  string(REGEX MATCH "^([0-9a-f]+)  (.+)$" _m "${_line}")
  set(_want "${CMAKE_MATCH_1}")
  set(_file "${TARNWICK_SQLITE_DIR}/${CMAKE_MATCH_2}")
  if(NOT EXISTS "${_file}")
    message(FATAL_ERROR "${_file} is missing: run scripts/fetch-sqlite.sh")
  endif()
  file(SHA256 "${_file}" _got)
  if(NOT _got STREQUAL _want)
    message(FATAL_ERROR "${_file} has SHA-256 ${_got}, expected ${_want}: run scripts/fetch-sqlite.sh")
  endif()
endforeach()

add_library(tw_sqlite STATIC "${TARNWICK_SQLITE_DIR}/sqlite3.c")
target_include_directories(tw_sqlite SYSTEM PUBLIC "${TARNWICK_SQLITE_DIR}")
target_compile_definitions(tw_sqlite
  PUBLIC
    # Multi-thread mode: connections may move between threads, and each one is used under the Db mutex, so
    # SQLite's own per-connection mutexes would be wasted work.
    SQLITE_THREADSAFE=2
  PRIVATE
    # Full-text search with the trigram tokenizer.
    SQLITE_ENABLE_FTS5
    # No run-time extension loading: nothing the program opens may pull native code into it.
    SQLITE_OMIT_LOAD_EXTENSION
    # Memory statistics cost a global mutex per allocation and are never read.
    SQLITE_DEFAULT_MEMSTATUS=0
    # Temporary tables and indices stay in memory; sorting for lists and searches never touches the disk.
    SQLITE_TEMP_STORE=2)
target_compile_options(tw_sqlite PRIVATE -O2 -w)
set_target_properties(tw_sqlite PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(tw_sqlite PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)
