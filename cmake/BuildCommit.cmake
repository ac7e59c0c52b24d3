# Writes OUTPUT, a header naming the commit SOURCE_DIR was built from, run at every build so a
# commit made after configuring still shows; the file is only rewritten when its text changes.
# COMMIT, when given, names it instead (a build from an exported tree); outside a git checkout
# of SOURCE_DIR itself the commit is "unknown".
set(commit "${COMMIT}")
if(NOT commit)
  set(commit unknown)
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                    OUTPUT_VARIABLE top RESULT_VARIABLE top_status
                    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    get_filename_component(top "${top}" REALPATH)
    get_filename_component(source "${SOURCE_DIR}" REALPATH)
    # A source tree inside some other checkout is not that checkout's commit.
    if(top_status EQUAL 0 AND top STREQUAL source)
      execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" describe --always --dirty
                              --abbrev=12 --exclude=*
                      OUTPUT_VARIABLE described RESULT_VARIABLE status
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(status EQUAL 0 AND described)
        set(commit "${described}")
      endif()
    endif()
  endif()
  if(commit STREQUAL "unknown" AND EXISTS "${SOURCE_DIR}/.git/HEAD")
    # No git program that answers (none installed, or a checkout owned by another user): the
    # commit from the files, without knowing whether the tree has changes.
    file(STRINGS "${SOURCE_DIR}/.git/HEAD" head LIMIT_COUNT 1)
    if(head MATCHES "^ref: (.+)$")
      set(ref "${CMAKE_MATCH_1}")
      set(head "")
      if(EXISTS "${SOURCE_DIR}/.git/${ref}")
        file(STRINGS "${SOURCE_DIR}/.git/${ref}" head LIMIT_COUNT 1)
      elseif(EXISTS "${SOURCE_DIR}/.git/packed-refs")
        file(STRINGS "${SOURCE_DIR}/.git/packed-refs" packed REGEX " ${ref}$")
        string(REGEX REPLACE " .*" "" head "${packed}")
      endif()
    endif()
    string(LENGTH "${head}" length)
    if(head MATCHES "^[0-9a-f]+$" AND length EQUAL 40)
      string(SUBSTRING "${head}" 0 12 commit)
    endif()
  endif()
endif()
set(text "// Written by cmake/BuildCommit.cmake at build time.\n#pragma once\n\nnamespace palomir::cli {\ninline constexpr const char* kBuildCommit = \"${commit}\";\n}\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUTPUT}" "${text}")
endif()
