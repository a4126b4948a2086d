# A test program compiled eight files to a unit: the headers its files share
# (GoogleTest, Qt, the code under test) are parsed once per unit instead of
# once per file, which takes minutes off a two-core build. The compiler sees
# each included file's anonymous namespace as a header's and warns about
# classes that use it; that holds no risk here, so the warning is off. A file
# whose file-local names clash with another's is compiled on its own: it is
# named here rather than among the target's sources.
#
#   tidewick_unity_tests(TARGET [ALONE file...])
function(tidewick_unity_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ALONE")
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  if(arg_ALONE)
    target_sources(${target} PRIVATE ${arg_ALONE})
    set_source_files_properties(${arg_ALONE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()
