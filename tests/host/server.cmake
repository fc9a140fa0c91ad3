# The host API server: routing, admission, the port pair, the HTTPS loop and serve, over real TLS.
corvantis_test(test_host_server
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/server_test_client.cpp
    ${CMAKE_CURRENT_LIST_DIR}/router_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/admission_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server_listen_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server_http_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/server_serve_test.cpp
  LIBS corvantis_host_server corvantis_pairing nlohmann_json::nlohmann_json
  LABELS host)
