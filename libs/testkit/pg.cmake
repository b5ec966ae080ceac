# Test databases on the throwaway PostgreSQL (linked into every *_pgtest binary).
qor_package(NAME qor_testkit_pg ALIAS qor::testkit_pg
  SRCS test_database.cpp
  DEPS qor::pg qor::base GTest::gtest
  PGTESTS test_database_pgtest.cpp)
