# Makes the test builds' code-signing key pairs (Ed25519) with the openssl
# command, once per build tree:
#   maker.key / maker.pem : the maker's key pair, whose public half the test build trusts
#   other.key / other.pem : another team's key pair nobody trusts, for refusal tests
# Release builds make none: the maker's public keys come from TIDEWICK_SIGNING_KEYS.

function(tidewick_make_test_signing_keys directory)
  find_program(OPENSSL_COMMAND openssl REQUIRED)
  file(MAKE_DIRECTORY "${directory}")
  foreach(name maker other)
    if(EXISTS "${directory}/${name}.pem")
      continue()
    endif()
    foreach(step "genpkey;-algorithm;ed25519;-out;${name}.key" "pkey;-in;${name}.key;-pubout;-out;${name}.pem")
      execute_process(COMMAND "${OPENSSL_COMMAND}" ${step}
                      WORKING_DIRECTORY "${directory}"
                      RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
      if(NOT result EQUAL 0)
        message(FATAL_ERROR "openssl ${step} failed: ${errors}")
      endif()
    endforeach()
  endforeach()
endfunction()
