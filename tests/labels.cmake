# Read by CTest after the discovered tests (TEST_INCLUDE_FILES): the labels of the unit,
# end-to-end and stress tests, set here once (CTest adds labels set twice to one another).
# - the program's own: `unit`, `e2e` or `stress`;
# - `acme` in place of `e2e` for the tests against the real certbot and the test authority,
#   where their time goes, so the sanitizer builds leave them out;
# - `concurrency` beside it for the tests that cross threads; ThreadSanitizer runs this label.
set(acme_tests "^(ACMEIssuance|CertificateRenewals|FallbackUpgrade)[.]")
string(CONCAT concurrency_tests
  "Concurrent|^(BlockingPoolTest|BodyBudget|FifoMutexTest|KeyedMutex|RestartGateTest)[.]"
  "|^WebServerTest[.]TestsAndRestartsExcludeEachOther$"
  "|^HostileInput[.]BodiesBeyond")

foreach(program unit e2e stress)
  foreach(test IN LISTS ${program}_tests_TESTS)
    set(labels ${program})
    if(test MATCHES "${acme_tests}")
      set(labels acme)
    endif()
    if(test MATCHES "${concurrency_tests}")
      list(APPEND labels concurrency)
    endif()
    set_tests_properties("${test}" PROPERTIES LABELS "${labels}")
  endforeach()
endforeach()
