# qor::net_ip: IP literals and their classes; pure logic.
qor_package(NAME qor_net_ip ALIAS qor::net_ip
  SRCS ip.cpp
  TESTS ip_test.cpp)
