# Fails unless every test of the build tree BUILD_DIR is in exactly one tier: labelled "unit"
# or "integration". A test of neither would run in no tier of `make test`. Programs not built
# yet (the fast tier builds only the unit programs) stand as one "<program>_NOT_BUILT" entry
# each, with no label: they are left out until they are built.
function(count_tests out)
  execute_process(COMMAND ${CTEST} -N -E "_NOT_BUILT$" ${ARGN} WORKING_DIRECTORY ${BUILD_DIR}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
  if(failed OR NOT listing MATCHES "Total Tests: ([0-9]+)")
    message(FATAL_ERROR "ctest -N ${ARGN} failed:\n${listing}")
  endif()
  set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
  set(${out}_listing "${listing}" PARENT_SCOPE)
endfunction()

count_tests(all)
count_tests(unit -L "^unit$")
count_tests(integration -L "^integration$")
count_tests(neither -LE "^(unit|integration)$")
math(EXPR tiered "${unit} + ${integration}")
if(NOT neither EQUAL 0)
  message(FATAL_ERROR "tests in no tier:\n${neither_listing}")
endif()
if(NOT tiered EQUAL all)
  message(FATAL_ERROR "${unit} unit and ${integration} integration tests of ${all}: "
                      "some test is in both tiers")
endif()
message(STATUS "${unit} unit and ${integration} integration tests")
