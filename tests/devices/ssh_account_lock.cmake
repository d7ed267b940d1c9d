# Read by CTest after the discovered tests (devices_tests_TESTS, set by
# gtest_discover_tests): they share the throwaway SSH account, so none of
# them runs beside another.
if(devices_tests_TESTS)
  set_tests_properties(${devices_tests_TESTS} PROPERTIES RESOURCE_LOCK orvalis_ssh_account)
endif()
