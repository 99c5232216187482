# Read by CTest after the discovered tests (TEST_INCLUDE_FILES): labels that a test's name tells,
# beside the label of its program.
# - `concurrency`: the tests that cross threads; the ThreadSanitizer build runs this label.
# - `acme`: the tests against the real certbot and the test authority, where their time goes; in
#   place of `e2e`, so the sanitizer builds leave them out.
set(concurrency_tests "Concurrent|^(BlockingPoolTest|BodyBudget|FifoMutexTest|KeyedMutex|RestartGateTest|Guests)[.]|^WebServerTest[.]TestsAndRestartsExcludeEachOther$|^HostileInput[.]BodiesBeyond")

foreach(program unit e2e stress)
  foreach(test IN LISTS ${program}_tests_TESTS)
    if(test MATCHES "^(ACMEIssuance|CertificateRenewals|FallbackUpgrade)[.]")
      set_tests_properties("${test}" PROPERTIES LABELS acme)
    elseif(test MATCHES "${concurrency_tests}")
      set_tests_properties("${test}" PROPERTIES LABELS "${program};concurrency")
    endif()
  endforeach()
endforeach()
