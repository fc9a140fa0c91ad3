# The control and pointer channels: message dispatch, the capabilities greeting and input ordering.
# Pure logic over the input device and a send function; the session wires it to its data channels.
add_library(corvantis_host_control STATIC
  ${CMAKE_CURRENT_LIST_DIR}/control.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_input.cpp)
target_include_directories(corvantis_host_control PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(corvantis_host_control PUBLIC corvantis_base corvantis_input nlohmann_json::nlohmann_json)
