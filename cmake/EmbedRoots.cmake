# Build step: writes OUTPUT, a C++ source defining the built-in root
# certificates as one PEM text made of the files in INPUTS (separated by '|').
string(REPLACE "|" ";" INPUTS "${INPUTS}")
foreach(input IN LISTS INPUTS)
  file(READ "${input}" pem)
  string(APPEND bundle "${pem}\n")
endforeach()
if(bundle MATCHES "\\)tidewick_pem\"")
  message(FATAL_ERROR "certificate text holds the literal's delimiter")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated at build time from: ${INPUTS}\n"
  "#include \"common/root_certificates.hpp\"\n\n"
  "namespace tidewick {\n\n"
  "const std::string_view kRootCertificates = R\"tidewick_pem(${bundle})tidewick_pem\";\n\n"
  "}  // namespace tidewick\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
