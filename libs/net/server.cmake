# qor::net — handler types, HTTP server, middleware chain and mux.
set(QOR_NET_SRCS http.cpp server.cpp status.cpp tls_front.cpp)
set(QOR_NET_TESTS http_test.cpp server_test.cpp tls_front_test.cpp)
set(QOR_NET_DEPS qor::base qor::net_asio)
if(TARGET qor_net_router)
  list(APPEND QOR_NET_SRCS mux.cpp)
  list(APPEND QOR_NET_TESTS mux_test.cpp)
  list(APPEND QOR_NET_DEPS qor::net_router)
endif()
qor_package(NAME qor_net ALIAS qor::net
  SRCS ${QOR_NET_SRCS}
  DEPS ${QOR_NET_DEPS}
  PRIVATE_DEPS PkgConfig::NGHTTP2
  TESTS ${QOR_NET_TESTS}
  TEST_DEPS qor::testkit_http qor::net_client)
