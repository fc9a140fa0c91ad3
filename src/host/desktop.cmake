# The desktop service: sharing runs and the status record.
add_library(corvantis_host_desktop STATIC ${CMAKE_CURRENT_SOURCE_DIR}/desktop.cpp)
target_link_libraries(corvantis_host_desktop PUBLIC corvantis_base corvantis_netinfo corvantis_pairing
  nlohmann_json::nlohmann_json)
