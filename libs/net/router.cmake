# Path-pattern routing; pure logic, no network code.
qor_package(NAME qor_net_router ALIAS qor::net_router
  SRCS router.cpp
  DEPS qor::base
  TESTS router_test.cpp)
