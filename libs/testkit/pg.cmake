# Test databases on the throwaway PostgreSQL (linked into every *_pgtest binary).
qor_package(NAME qor_testkit_pg ALIAS qor::testkit_pg
  SRCS test_database.cpp
  DEPS qor::pg qor::base GTest::gtest
  PGTESTS test_database_pgtest.cpp)
# The same binary against a server of its own that asks for a password: the first database
# is made before any other connection, the order in which dropping at exit went wrong.
if(TARGET qor_testkit_pg_pgtest)
  add_test(NAME testkit_password_server
           COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/password_server_test.sh
                   ${PROJECT_SOURCE_DIR}/scripts $<TARGET_FILE:qor_testkit_pg_pgtest>
                   --gtest_filter=FreshDatabase.EmptyAndErrors)
  set_tests_properties(testkit_password_server PROPERTIES LABELS pg TIMEOUT 180)
endif()
