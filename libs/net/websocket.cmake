# qor::net_ws — WebSocket accept and client, reverse proxy with upgrade tunnelling.
qor_package(NAME qor_net_ws ALIAS qor::net_ws
  SRCS websocket.cpp ws_client.cpp reverse_proxy.cpp
  DEPS qor::net qor::net_asio qor::base
  PRIVATE_DEPS Boost::json Boost::url
  TESTS websocket_test.cpp reverse_proxy_test.cpp
  TEST_DEPS qor::testkit_http)
