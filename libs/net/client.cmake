# qor::net_client: outgoing HTTP on libcurl. curl stays private: the header is plain C++.
qor_package(NAME qor_net_client ALIAS qor::net_client
  SRCS client.cpp
  DEPS qor::base
  PRIVATE_DEPS CURL::libcurl
  TESTS client_test.cpp
  TEST_DEPS qor::testkit_http)
