# qor::testkit_http: the scriptable stand-in HTTP server for tests of every program.
qor_package(NAME qor_testkit_http ALIAS qor::testkit_http
  SRCS standin_http.cpp listener_fault.cpp
  DEPS qor::base qor::net_asio)
