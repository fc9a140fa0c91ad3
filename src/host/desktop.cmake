# The desktop service: sharing runs and the status record.
add_library(corvantis_host_desktop STATIC ${CMAKE_CURRENT_SOURCE_DIR}/desktop.cpp)
target_link_libraries(corvantis_host_desktop PUBLIC corvantis_base corvantis_netinfo corvantis_pairing
  nlohmann_json::nlohmann_json)
# The real pieces of a run (interfaces, FFmpeg lookup, X11 input, the API server with capture).
add_library(corvantis_host_desktop_env STATIC ${CMAKE_CURRENT_SOURCE_DIR}/desktop_env.cpp)
target_link_libraries(corvantis_host_desktop_env PUBLIC corvantis_host_desktop
  PRIVATE corvantis_host_server corvantis_input corvantis_capture)
