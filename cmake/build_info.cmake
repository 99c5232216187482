# Writes the build-info source with the release number and the short git revision
# ("unknown" outside a git checkout; COMMIT, when given, instead). The file is only rewritten
# when its text changes.
set(commit "unknown")
find_program(GIT git)
if(NOT COMMIT STREQUAL "")
  set(commit "${COMMIT}")
elseif(GIT AND EXISTS "${SOURCE_DIR}/.git")
  execute_process(COMMAND ${GIT} rev-parse --short HEAD WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE out RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND NOT out STREQUAL "")
    set(commit "${out}")
  endif()
endif()
set(text "// Generated at build time.\n#include \"core/build_info.h\"\n\nnamespace ingress {\nconst std::string_view kVersion = \"${VERSION}\";\nconst std::string_view kCommit = \"${commit}\";\n}  // namespace ingress\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
