# Build step: writes OUTPUT, a C++ header defining each licence notice of
# NOTICES ("name=file" pairs separated by '|') as an inline constexpr text.
string(REPLACE "|" ";" NOTICES "${NOTICES}")
set(body "")
foreach(pair IN LISTS NOTICES)
  string(FIND "${pair}" "=" at)
  string(SUBSTRING "${pair}" 0 ${at} name)
  math(EXPR from "${at} + 1")
  string(SUBSTRING "${pair}" ${from} -1 input)
  file(READ "${input}" text)
  if(text MATCHES "\\)tidewick_notice\"")
    message(FATAL_ERROR "${input} holds the literal's delimiter")
  endif()
  string(APPEND body "// ${input}\ninline constexpr std::string_view ${name} = R\"tidewick_notice(${text})tidewick_notice\";\n\n")
endforeach()
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time.\n"
  "#pragma once\n\n"
  "#include <string_view>\n\n"
  "namespace transcription {\n\n"
  "${body}"
  "}  // namespace transcription\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
