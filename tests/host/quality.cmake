corvantis_test(test_host_quality
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/video_rewriter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/video_pacer_test.cpp
  LIBS corvantis_host_quality)
