# Makes the test certificate authorities and their server certificates for
# 127.0.0.1 and localhost with the openssl command, once per build tree.
#   ca.pem / server.pem        : the authority the test build trusts and its server
#   other-ca.pem / other-server.pem : a second authority nobody trusts, for refusal tests
#   media-server.pem           : the trusted authority's certificate for the media download
#                                server, which runs on public-looking addresses inside a
#                                network namespace of its test

function(tidewick_make_test_certificates directory)
  find_program(OPENSSL_COMMAND openssl REQUIRED)
  file(MAKE_DIRECTORY "${directory}")
  file(WRITE "${directory}/openssl.cnf" [=[
[req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
authorityKeyIdentifier = keyid
subjectKeyIdentifier = hash
[media]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:media.test, DNS:*.media.test, IP:100.128.0.10, IP:100.128.0.11, IP:2a00:ffff::10
authorityKeyIdentifier = keyid
subjectKeyIdentifier = hash
]=])

  function(_tidewick_openssl)
    execute_process(COMMAND "${OPENSSL_COMMAND}" ${ARGN}
                    WORKING_DIRECTORY "${directory}"
                    RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "openssl ${ARGN} failed: ${errors}")
    endif()
  endfunction()

  foreach(prefix "" "other-")
    if(EXISTS "${directory}/${prefix}server.pem")
      continue()
    endif()
    set(name "Tidewick Test Authority")
    if(prefix)
      set(name "Tidewick Untrusted Test Authority")
    endif()
    _tidewick_openssl(req -x509 -config openssl.cnf -extensions authority
                      -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
                      -keyout ${prefix}ca.key -out ${prefix}ca.pem -days 3650
                      -subj "/CN=${name}")
    _tidewick_openssl(req -new -config openssl.cnf
                      -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
                      -keyout ${prefix}server.key -out ${prefix}server.csr -subj "/CN=127.0.0.1")
    _tidewick_openssl(x509 -req -in ${prefix}server.csr -CA ${prefix}ca.pem -CAkey ${prefix}ca.key
                      -CAcreateserial -days 3650 -extfile openssl.cnf -extensions server
                      -out ${prefix}server.pem)
  endforeach()

  if(NOT EXISTS "${directory}/media-server.pem")
    _tidewick_openssl(req -new -config openssl.cnf
                      -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
                      -keyout media-server.key -out media-server.csr -subj "/CN=media.test")
    _tidewick_openssl(x509 -req -in media-server.csr -CA ca.pem -CAkey ca.key
                      -CAcreateserial -days 3650 -extfile openssl.cnf -extensions media
                      -out media-server.pem)
  endif()
endfunction()
